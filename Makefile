# Quillan Desktop — build, run and test. Both `make run` and `make test` install what they
# need (apt-get, npm ci) and skip work that is already done.

SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
export DEVSERVICE_PORT ?= 8787

APT_PACKAGES := build-essential cmake ninja-build pkg-config git \
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin libgl-dev \
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev wabt libturbojpeg0-dev libwebp-dev libheif-dev nlohmann-json3-dev \
  libgtest-dev libgmock-dev xvfb xauth python3 imagemagick chromium poppler-utils qpdf \
  mingw-w64 g++-mingw-w64-x86-64 fonts-noto-cjk fonts-noto-color-emoji fonts-dejavu-core libreoffice-writer libreoffice-calc libreoffice-math ghostscript groff-base \
  tesseract-ocr tesseract-ocr-eng tesseract-ocr-deu tesseract-ocr-fra tesseract-ocr-spa tesseract-ocr-rus tesseract-ocr-jpn tesseract-ocr-chi-sim \
  libheif-examples webp curl ca-certificates xdotool xclip libxcb1-dev wine64 trayer bindfs

.PHONY: all deps apt npm build run test test-native test-frontend test-devservice e2e devservice package package-check msi-check \
  bench-pdf bench-convert bench-startup bench-relay bench-images bench-ocr check-win32 test-windows clean

all: build

# ---- installing -------------------------------------------------------------------------
deps: apt npm

apt:
	@missing=$$(for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	command -v node >/dev/null || missing="$$missing nodejs npm"; \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	fi

# What only the packaging targets need, installed by them: the Debian package's tools and checkers,
# and msitools' installer builder and table reader.
PACKAGE_APT_PACKAGES := dpkg-dev lintian desktop-file-utils appstream
MSI_APT_PACKAGES := msitools wixl

# Installs those of the given Debian packages that are missing.
define apt_install
	@missing=$$(for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	fi
endef

# npm ci only when the lock file changed since the last install.
define npm_ci
	@if [ -f $(1)/package-lock.json ] && { [ ! -f $(1)/node_modules/.package-lock.json ] || \
	     [ $(1)/package-lock.json -nt $(1)/node_modules/.package-lock.json ]; }; then \
	  echo "npm ci in $(1)"; (cd $(1) && npm ci --no-audit --no-fund); fi
endef

npm:
	$(call npm_ci,frontend)
	$(call npm_ci,devservice)
	$(call npm_ci,e2e)

# ---- building ---------------------------------------------------------------------------
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@if [ -f devservice/package.json ]; then (cd devservice && npm run --silent build); fi

# ---- running ----------------------------------------------------------------------------
devservice: deps
	cd devservice && npm run --silent build && npm start

run: build
	@./scripts/run.sh $(BUILD)

# ---- testing ----------------------------------------------------------------------------
test: build
	@./scripts/test.sh $(BUILD)

test-native: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-frontend: deps
	cd frontend && npx tsc -p . && npx vitest run

test-devservice: deps
	cd devservice && npm test

e2e: build
	@./scripts/e2e.sh $(BUILD)

# The Windows code paths that build without Qt, syntax-checked with mingw-w64 (POSIX thread
# model, as std::mutex needs). Only the headers they use are put on the include path.
WIN32_CHECK_SOURCES := native/platform/win32.cpp native/platform/local_channel_win32.cpp $(wildcard native/common/*.cpp) \
  native/services/app/local_files.cpp native/services/app/file_access.cpp native/services/app/grant_store.cpp native/services/app/installation_id.cpp native/services/app/browser_url.cpp \
  native/services/pdf/pdf_windows.cpp native/services/pdf/engine_mounts.cpp \
  native/pdf_engine/host_files.cpp native/pdf_engine/mounts.cpp native/pdf_engine/wasm_runtime.cpp
check-win32:
	@mkdir -p $(BUILD)/win32-include && ln -sfn /usr/include/nlohmann $(BUILD)/win32-include/nlohmann && \
	  ln -sf /usr/include/wasm-rt.h $(BUILD)/win32-include/wasm-rt.h
	@for f in $(WIN32_CHECK_SOURCES); do \
	  x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Inative -Inative/pdf_engine -I$(BUILD)/generated \
	    -I$(BUILD)/win32-include $$f || exit 1; echo "windows syntax ok: $$f"; done

# The Windows code that needs no Qt (PDF engine and runtime, platform layer, shared helpers, the PDF
# service's Windows rules) cross-built with mingw-w64 into $(BUILD)/windows, its tests run under Wine.
test-windows: build
	@./cmake/windows-tests/run.sh $(BUILD)

# ---- packaging --------------------------------------------------------------------------
# The Debian package of the Release build (its own build directory, built once, then rebuilt
# incrementally), installed, run from PATH and purged by package-check. The Windows installer is
# built from stand-in files and checked by msi-check.
RELEASE_BUILD ?= build-release

package: deps
	$(call apt_install,$(PACKAGE_APT_PACKAGES))
	@./scripts/package.sh $(RELEASE_BUILD)

package-check: package
	@if [ ! -f devservice/dist/main.js ]; then (cd devservice && npm run --silent build); fi
	@./scripts/package-check.sh $(RELEASE_BUILD)

msi-check: deps
	$(call apt_install,$(MSI_APT_PACKAGES))
	@./scripts/msi-check.sh $(BUILD)

# ---- benchmarks -------------------------------------------------------------------------
bench-pdf: build
	./bench/pdf/run.sh $(BUILD)

bench-startup: build
	cd e2e && QUILLAN_BUILD_DIR=$(abspath $(BUILD)) xvfb-run -a -s "-screen 0 1920x1080x24" npx tsx bench/startup.ts

bench-images: build
	cd e2e && QUILLAN_BUILD_DIR=$(abspath $(BUILD)) xvfb-run -a -s "-screen 0 1920x1080x24" npx tsx bench/images.ts

bench-ocr: build
	cd e2e && QUILLAN_BUILD_DIR=$(abspath $(BUILD)) xvfb-run -a -s "-screen 0 1920x1080x24" npx tsx bench/ocr.ts

bench-convert: deps
	cd frontend && npx tsx scripts/bench-convert.ts --runs 3

bench-relay: build
	$(BUILD)/tests/services/api/relay_bench 21

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) frontend/dist

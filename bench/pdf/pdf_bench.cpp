// PDF page rendering benchmark: every page of each input PDF is rendered and encoded through
// PDFService (the code the page's RenderPage runs, Base64 aside), and the same files go through
// `pdftoppm -r 144 -jpeg -jpegopt quality=85` in the same run. Prints per-page medians and their
// ratio per file, then renders one long file to show that memory stays flat in the page count.
// With --beside FILE: the memory one more open document (and its engine) costs, and the same pages
// rendered alone, beside three other open documents and from four documents at once.
//
// usage: pdf_bench [--rounds N] [--memory FILE] [--beside FILE] LABEL=FILE...
//        pdf_bench --make-photo OUT.pdf PHOTO.jpg... | --make-vector OUT.pdf PAGES
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <turbojpeg.h>
#include <unistd.h>

#include "pdf_fixtures.h"
#include "services/pdf/pdf_service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// ---- inputs the benchmark writes itself ---------------------------------------------------------

constexpr double kA4Width = 595.3, kA4Height = 841.9;

// A4 pages, each one JPEG photograph filling the page, as a scanner makes them.
std::string makePhotoPdf(const std::vector<std::string>& jpegFiles) {
  std::vector<quillan::testing::FixturePage> pages;
  for (const std::string& file : jpegFiles) {
    try {
      pages.push_back(quillan::testing::photoPage(kA4Width, kA4Height, quillan::testing::readFile(file)));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + ": " + file);
    }
  }
  return quillan::testing::buildPdf(pages);
}

// A4 pages of vector art: thousands of stroked and filled Bézier paths in many colours, as in
// maps, plans and charts.
std::string makeVectorPdf(int pageCount) {
  std::vector<quillan::testing::FixturePage> pages;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> x(0, 595), y(0, 842), c(0, 1), lw(0.1, 2.5);
  char buf[256];
  for (int p = 0; p < pageCount; ++p) {
    std::string content;
    for (int i = 0; i < 6000; ++i) {
      std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f RG %.3f %.3f %.3f rg %.2f w %.1f %.1f m %.1f %.1f %.1f %.1f %.1f %.1f c ",
                    c(rng), c(rng), c(rng), c(rng), c(rng), c(rng), lw(rng), x(rng), y(rng), x(rng), y(rng), x(rng),
                    y(rng), x(rng), y(rng));
      content += buf;
      content += (i % 5 == 0) ? "h B\n" : "S\n";
    }
    for (int i = 0; i < 400; ++i) {
      std::snprintf(buf, sizeof buf, "%.3f g %.1f %.1f %.1f %.1f re f\n", c(rng), x(rng), y(rng), c(rng) * 40, c(rng) * 40);
      content += buf;
    }
    quillan::testing::FixturePage page;
    page.width = kA4Width;
    page.height = kA4Height;
    page.content = std::move(content);
    pages.push_back(std::move(page));
  }
  return quillan::testing::buildPdf(pages);
}

// ---- timing ------------------------------------------------------------------------------------

struct Timing {
  std::vector<double> perPage;  // ms
  double openMs = 0;
  double total = 0;
  std::size_t jpegBytes = 0;
};

Timing timeService(quillan::PDFService& service, const std::string& path) {
  Timing t;
  const auto t0 = Clock::now();
  const quillan::PDFOpenResult doc = service.openPDF(path);
  t.openMs = ms(Clock::now() - t0);
  for (int i = 0; i < doc.pageCount; ++i) {
    const auto start = Clock::now();
    const quillan::EncodedPage page = service.renderPageJpeg(doc.documentId, i);
    t.perPage.push_back(ms(Clock::now() - start));
    t.jpegBytes += page.jpeg.size();
  }
  service.closePDF(doc.documentId);
  t.total = ms(Clock::now() - t0);
  return t;
}

// pdftoppm writes each page's file as soon as that page is done; watching the folder for closed
// files gives its per-page times (the first page also carries start-up and parsing).
Timing timePdftoppm(const std::string& path, const fs::path& outDir) {
  Timing t;
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, outDir.c_str(), IN_CLOSE_WRITE);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string prefix = (outDir / "p").string();
    execlp("pdftoppm", "pdftoppm", "-r", "144", "-jpeg", "-jpegopt", "quality=85", path.c_str(), prefix.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  auto previous = t0;
  int status = 0;
  bool exited = false;
  alignas(inotify_event) char buffer[4096];
  while (true) {
    pollfd pfd{watch, POLLIN, 0};
    if (poll(&pfd, 1, exited ? 0 : 20) > 0) {
      const ssize_t n = read(watch, buffer, sizeof buffer);
      const auto now = Clock::now();
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        t.perPage.push_back(ms(now - previous));
        previous = now;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      continue;
    }
    if (exited) break;
    if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }
  t.total = ms(Clock::now() - t0);
  close(watch);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::cerr << "pdftoppm failed on " << path << "\n";
  for (const auto& entry : fs::directory_iterator(outDir)) t.jpegBytes += static_cast<std::size_t>(entry.file_size());
  return t;
}

// Memory and render time with several documents open. Each document is the same file, so every
// engine holds the same kind of state.
void besideOthers(quillan::PDFService& service, const std::string& path) {
  constexpr int kPages = 20;
  auto renderSome = [&](const std::string& id, int pageCount, int offset) {
    std::vector<double> times;
    for (int i = 0; i < kPages; ++i) {
      const auto start = Clock::now();
      service.renderPageJpeg(id, (i + offset) % pageCount);
      times.push_back(ms(Clock::now() - start));
    }
    return times;
  };

  std::printf("\nseveral documents open (%s):\n", path.c_str());
  const long before = statusKb("VmRSS");
  std::vector<quillan::PDFOpenResult> docs;
  for (int n = 1; n <= quillan::PDFService::kMaxOpenDocuments; ++n) {
    const auto t0 = Clock::now();
    docs.push_back(service.openPDF(path));
    const double openMs = ms(Clock::now() - t0);
    service.renderPageJpeg(docs.back().documentId, 0);
    std::printf("  %d open (each after one page): RSS %4ld MB (+%ld MB), engines %d, this open %.1f ms\n", n,
                statusKb("VmRSS") / 1024, (statusKb("VmRSS") - before) / 1024, service.engineCount(), openMs);
  }
  const int pageCount = docs.front().pageCount;
  for (std::size_t d = 1; d < docs.size(); ++d) service.closePDF(docs[d].documentId);
  docs.resize(1);
  std::printf("  1 open again:                RSS %4ld MB, engines %d\n", statusKb("VmRSS") / 1024, service.engineCount());

  // The same pages of one document alone and with three more documents open beside it, in
  // alternating rounds so that neither side always runs on a warmer or a quieter machine.
  renderSome(docs[0].documentId, pageCount, 0);  // warm
  std::vector<double> alone;
  std::vector<double> beside;
  for (int round = 0; round < 3; ++round) {
    const std::vector<double> a = renderSome(docs[0].documentId, pageCount, 0);
    alone.insert(alone.end(), a.begin(), a.end());
    for (int n = 1; n < quillan::PDFService::kMaxOpenDocuments; ++n) {
      docs.push_back(service.openPDF(path));
      service.renderPageJpeg(docs.back().documentId, n % pageCount);
    }
    const std::vector<double> b = renderSome(docs[0].documentId, pageCount, 0);
    beside.insert(beside.end(), b.begin(), b.end());
    if (round == 2) break;  // the four stay open for the next part
    for (std::size_t d = 1; d < docs.size(); ++d) service.closePDF(docs[d].documentId);
    docs.resize(1);
  }
  const double aloneMs = median(alone);
  const double besideMs = median(beside);
  std::printf("  one document's pages, median of 3 x %d: alone %.1f ms, beside 3 open documents %.1f ms (%.2fx)\n",
              kPages, aloneMs, besideMs, aloneMs > 0 ? besideMs / aloneMs : 0.0);

  // Four documents rendering at once from four threads: renders take turns, so the total time is
  // that of the same renders one after another.
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  std::vector<std::vector<double>> waits(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    threads.emplace_back([&, d] { waits[d] = renderSome(docs[d].documentId, pageCount, static_cast<int>(d)); });
  }
  for (std::thread& t : threads) t.join();
  const double together = ms(Clock::now() - t0);
  std::printf("  %zu documents x %d pages from %zu threads: %.0f ms in all, %.1f ms per page (alone %.1f)\n",
              docs.size(), kPages, docs.size(), together, together / (docs.size() * kPages), aloneMs);
  for (const quillan::PDFOpenResult& doc : docs) service.closePDF(doc.documentId);
  std::printf("  all closed:                  RSS %4ld MB, engines %d\n", statusKb("VmRSS") / 1024,
              service.engineCount());
}

int usage() {
  std::cerr << "usage: pdf_bench [--rounds N] [--memory FILE] [--beside FILE] LABEL=FILE...\n"
               "       pdf_bench --make-photo OUT.pdf PHOTO.jpg... | --make-vector OUT.pdf PAGES\n";
  return 2;
}

}  // namespace

int run(const std::vector<std::string>& args);

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "pdf_bench: " << e.what() << "\n";
    return 1;
  }
}

int run(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[0] == "--make-photo") {
    std::ofstream out(args[1], std::ios::binary);
    out << makePhotoPdf(std::vector<std::string>(args.begin() + 2, args.end()));
    return out ? 0 : 1;
  }
  if (args.size() == 3 && args[0] == "--make-vector") {
    std::ofstream out(args[1], std::ios::binary);
    out << makeVectorPdf(std::atoi(args[2].c_str()));
    return out ? 0 : 1;
  }

  int rounds = 1;
  std::string memoryFile;
  std::string besideFile;
  std::vector<std::pair<std::string, std::string>> inputs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--memory" && i + 1 < args.size()) {
      memoryFile = fs::absolute(args[++i]).string();
    } else if (args[i] == "--beside" && i + 1 < args.size()) {
      besideFile = fs::absolute(args[++i]).string();
    } else if (const auto eq = args[i].find('='); eq != std::string::npos) {
      // The engine resolves paths from its own root, so they go in absolute.
      inputs.emplace_back(args[i].substr(0, eq), fs::absolute(args[i].substr(eq + 1)).string());
    } else {
      return usage();
    }
  }
  if (inputs.empty() && memoryFile.empty() && besideFile.empty()) return usage();

  quillan::PDFService service;
  const long rssBeforeStart = statusKb("VmRSS");
  const auto startT0 = Clock::now();
  service.start();
  std::printf("engine pool start-up: %.1f ms, RSS +%ld MB with its first (idle) engine\n\n", ms(Clock::now() - startT0),
              (statusKb("VmRSS") - rssBeforeStart) / 1024);

  const fs::path scratch = fs::temp_directory_path() / ("quillan-pdf-bench-" + std::to_string(getpid()));
  std::printf("%-10s %6s  %12s %12s %12s  %8s  %s\n", "input", "pages", "ours ms/page", "pdftoppm ms", "ratio",
              "open ms", "JPEG bytes ours/pdftoppm");
  for (const auto& [label, path] : inputs) {
    std::vector<double> ours;
    std::vector<double> theirs;
    double openMs = 0;
    std::size_t ourBytes = 0;
    std::size_t theirBytes = 0;
    std::size_t pages = 0;
    for (int r = 0; r < rounds; ++r) {
      // Alternate which side goes first so neither always gets the warmer cache.
      Timing a, b;
      if (r % 2 == 0) {
        a = timeService(service, path);
        b = timePdftoppm(path, scratch);
      } else {
        b = timePdftoppm(path, scratch);
        a = timeService(service, path);
      }
      ours.insert(ours.end(), a.perPage.begin(), a.perPage.end());
      theirs.insert(theirs.end(), b.perPage.begin(), b.perPage.end());
      openMs += a.openMs / rounds;
      ourBytes = a.jpegBytes;
      theirBytes = b.jpegBytes;
      pages = a.perPage.size();
    }
    const double o = median(ours);
    const double p = median(theirs);
    std::printf("%-10s %6zu  %12.1f %12.1f %11.2fx  %8.1f  %zu / %zu\n", label.c_str(), pages, o, p, p > 0 ? o / p : 0.0,
                openMs, ourBytes, theirBytes);
    std::fflush(stdout);
  }
  fs::remove_all(scratch);

  if (!besideFile.empty()) besideOthers(service, besideFile);

  if (!memoryFile.empty()) {
    std::printf("\nmemory over a long file (%s):\n", memoryFile.c_str());
    const quillan::PDFOpenResult doc = service.openPDF(memoryFile);
    const long baseline = statusKb("VmRSS");
    std::printf("  after open: RSS %ld MB\n", baseline / 1024);
    std::vector<double> times;
    for (int i = 0; i < doc.pageCount; ++i) {
      const auto start = Clock::now();
      service.renderPageJpeg(doc.documentId, i);
      times.push_back(ms(Clock::now() - start));
      const int n = i + 1;
      if (n == 10 || n == 100 || n == doc.pageCount / 2 || n == doc.pageCount) {
        std::printf("  page %5d: RSS %4ld MB, peak RSS %4ld MB, median %.1f ms/page\n", n, statusKb("VmRSS") / 1024,
                    statusKb("VmHWM") / 1024, median(times));
        std::fflush(stdout);
      }
    }
    service.closePDF(doc.documentId);
  }
  return 0;
}

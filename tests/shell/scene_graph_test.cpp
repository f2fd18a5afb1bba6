// Which OpenGL renderers run on the processor: on those the window draws with the software scene
// graph, on real graphics hardware it keeps Qt's own choice.
#include <gtest/gtest.h>

#include <QString>

#include "shell/scene_graph.h"

namespace quillan {
namespace {

TEST(SoftwareGlRenderer, NamesOfProcessorRasterisersAreRecognisedAndHardwareIsNot) {
  struct Case {
    const char* renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"LLVMPIPE (LLVM 3.4, 128 bits)", true},
      {"softpipe", true},
      {"Mesa X11 Software Rasterizer", true},
      {"GDI Generic", true},
      {"ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0, D3D11)", true},
      {"Apple Software Renderer", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.7, DRM 3.49, 6.1.0)", false},  // LLVM here is the shader compiler
      {"ANGLE (Intel, Intel(R) Iris(R) Xe Graphics Direct3D11 vs_5_0 ps_5_0, D3D11)", false},
      {"SVGA3D; build: RELEASE; LLVM;", false},  // a virtual machine's GPU passed through to the host's
      {"virgl (Mesa)", false},
      {"Apple M1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSoftwareGlRenderer(QString::fromLatin1(c.renderer)), c.software) << '"' << c.renderer << '"';
  }
}

}  // namespace
}  // namespace quillan

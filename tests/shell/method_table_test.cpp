/*
 * Builds the full method table from every service and checks it against the ids the page uses.
 * Each id must resolve to a method with the expected argument count, and each named row's name
 * must hash to its id with fnv1a32. Bad calls must throw NativeError with exact messages, the log
 * entry points must return null, and the argument helpers must check types.
 */
#include <gtest/gtest.h>

#include "services/api/api_service.h"
#include "services/app/app_service.h"
#include "services/auth/auth_service.h"
#include "services/image/image_service.h"
#include "services/pdf/pdf_service.h"
#include "shell/log_service.h"
#include "shell/method_registry.h"
#include "services/window/window_service.h"

namespace quillan {
namespace {

// The ids the page holds as constants; both halves must agree on every one.
static_assert(fnv1a32("main.APIService.DoJSON") == 1289877082u);

// Every event is dropped.
struct NoEvents : EventSink {
  void emitEvent(const std::string&, const Json&) override {}
};

// Members are built in declaration order, so events exists before auth receives it, and the
// registry is filled only after every service exists.
struct Services {
  NoEvents events;
  AuthService auth{events};
  AppService app;
  WindowService window;
  PDFService pdf;
  APIService api;
  // ImageService gets a function that throws NativeError for whatever string it receives.
  ImageService image{[](const std::string&) -> std::string { throw NativeError("no files here"); }};
  MethodRegistry registry;
  Services() {
    registerAuthService(registry, auth);
    registerAppService(registry, app);
    registerWindowService(registry, window);
    registerPDFService(registry, pdf);
    registerAPIService(registry, api);
    registerImageService(registry, image);
    registerLogService(registry);
  }
};

TEST(MethodTable, EveryMethodHasThePagesIdAndArgumentCount) {
  struct Row {
    std::uint32_t id;
    const char* name;
    std::size_t args;
  };
  // Rows without a name are checked by id and argument count only. They are the four ids that
  // LogEntryPointsAcceptAndDiscard calls.
  const Row rows[] = {
      {1289877082u, "main.APIService.DoJSON", 5},
      {3437337340u, "main.APIService.DoMultipart", 5},
      {4288463291u, "main.AppService.GetInstallationID", 0},
      {3692280918u, "main.AppService.OpenBrowser", 1},
      {4048223343u, "main.AppService.ReadLocalFile", 1},
      {2957269020u, "main.AppService.RevealInFinder", 1},
      {3439661034u, "main.AppService.SaveFileUnique", 3},
      {3946948526u, "main.AppService.SelectImageFiles", 0},
      {436995331u, "main.AppService.SelectImageFolder", 0},
      {3028493919u, "main.AppService.SelectPDFFiles", 0},
      {399033828u, "main.AppService.SelectPDFFolder", 0},
      {4114721929u, "main.AppService.KeepPausedPDF", 5},
      {260762917u, "main.AppService.ForgetPausedPDF", 3},
      {2542091219u, "main.AppService.ListPausedPDFs", 1},
      {158116642u, "main.AppService.SavePdfOutput", 5},
      {836906200u, "main.AppService.ProbeFolderWritable", 1},
      {864606935u, "main.AppService.SelectOutputFolder", 0},
      {802008021u, "main.AppService.SaveFileUniqueIn", 4},
      {605060092u, "main.AppService.SelectPDFFolderWith", 1},
      {2934009387u, "main.AppService.SelectImageFolderWith", 1},
      {2139712251u, "main.AuthService.LoginWithGoogle", 1},
      {1842734705u, "main.AuthService.CancelLoginWithGoogle", 0},
      {3668573452u, "main.ImageService.PrepareImage", 1},
      {1594353791u, "main.ImageService.ReleaseHandle", 1},
      {1577979031u, "main.ImageService.ReleaseAllHandles", 0},
      {1320163099u, "main.PDFService.OpenPDF", 1},
      {3872816096u, "main.PDFService.RenderPage", 2},
      {2562807366u, "main.PDFService.RenderPageHandle", 2},
      {499694333u, "main.PDFService.ClosePDF", 1},
      {2928267990u, "main.WindowService.SetCloseGuard", 1},
      {2584503940u, "main.WindowService.ForceClose", 0},
      {2172267022u, nullptr, 2},
      {3505147743u, nullptr, 2},
      {4057902959u, nullptr, 2},
      {448923089u, nullptr, 2},
  };
  Services s;
  // Together with every id being found, an equal count shows that nothing else is registered.
  EXPECT_EQ(s.registry.all().size(), std::size(rows));
  for (const Row& r : rows) {
    const NativeMethod* m = s.registry.find(r.id);
    ASSERT_NE(m, nullptr) << r.id;
    EXPECT_EQ(m->argCount, r.args) << m->qualifiedName;
    if (r.name) {
      EXPECT_EQ(m->qualifiedName, r.name);
      EXPECT_EQ(fnv1a32(r.name), r.id) << r.name;
    }
  }
}

TEST(MethodTable, BadCallsAreRejectedWithAClearMessage) {
  Services s;
  struct Case {
    std::uint32_t id;
    const char* args;
    const char* message;
  };
  // The messages show the order of checks: an unknown id before parsing, then JSON syntax, then
  // the array shape, then the argument count, then each argument's type, numbered from 1.
  const Case cases[] = {
      {12345u, "[]", "unknown method id 12345"},
      {2928267990u, "[true", "invalid arguments for main.WindowService.SetCloseGuard: malformed JSON"},
      {2928267990u, "{\"a\":1}", "invalid arguments for main.WindowService.SetCloseGuard: expected a JSON array"},
      {2928267990u, "[]", "main.WindowService.SetCloseGuard expects 1 argument, got 0"},
      {2928267990u, "[true, false]", "main.WindowService.SetCloseGuard expects 1 argument, got 2"},
      {2928267990u, "[\"yes\"]", "argument 1: expected boolean, got string"},
      {3505147743u, "[42, []]", "log message must be text"},
  };
  for (const Case& c : cases) {
    try {
      // Reaching the next line means invoke returned instead of throwing.
      s.registry.invoke(c.id, c.args);
      ADD_FAILURE() << "no error for " << c.args;
    } catch (const NativeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(MethodTable, LogEntryPointsAcceptAndDiscard) {
  Services s;
  for (std::uint32_t id : {2172267022u, 3505147743u, 4057902959u, 448923089u}) {
    // Each of the four ids takes a text message and an array and returns null.
    EXPECT_TRUE(s.registry.invoke(id, R"(["[Auth] hello", []])").is_null());
  }
}

TEST(MethodTable, ArgumentHelpersCheckTypes) {
  // argInt accepts 2.0 as 2 but rejects 2.5. argStringMap rejects a non-string value, and null
  // gives an empty map, or an empty string from argString.
  Json args = Json::parse(R"(["x", 3, 2.0, 2.5, {"a":"b"}, {"a":1}, null])");
  EXPECT_EQ(argString(args, 0), "x");
  EXPECT_EQ(argInt(args, 1), 3);
  EXPECT_EQ(argInt(args, 2), 2);
  EXPECT_THROW(argInt(args, 3), NativeError);
  EXPECT_EQ(argStringMap(args, 4).at("a"), "b");
  EXPECT_THROW(argStringMap(args, 5), NativeError);
  EXPECT_TRUE(argStringMap(args, 6).empty());
  EXPECT_EQ(argString(args, 6), "");
}

}  // namespace
}  // namespace quillan

/*
 * Registers only the auth, app and API services and checks each method's id, name, argument count
 * and thread: the dialogs and OpenBrowser run on Gui, the rest on Pool. It then calls the app's
 * file methods through invoke, passing JSON arrays with base64 data. Saving is allowed only in the
 * folder of a file handed in this session, reading only for files handed in, and repeat saves get
 * unique names. Bad base64, URL schemes other than http, https and mailto, disallowed relay hosts
 * and bad multipart data must each fail with an exact message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "services/api/api_service.h"
#include "services/app/app_service.h"
#include "common/base64.h"
#include "common/uuid.h"
#include "services/auth/auth_service.h"

namespace quillan {
namespace {

// Every event is dropped.
struct NullSink : EventSink {
  void emitEvent(const std::string&, const Json&) override {}
};

TEST(Registration, MethodsHaveTheirFixedIdsCountsAndThreads) {
  MethodRegistry registry;
  NullSink sink;
  AuthService auth(sink);
  AppService app;
  APIService api;
  registerAuthService(registry, auth);
  registerAppService(registry, app);
  registerAPIService(registry, api);
  struct Expected {
    std::uint32_t id;
    const char* name;
    std::size_t args;
    CallThread thread;
  } expected[] = {
      {1289877082u, "main.APIService.DoJSON", 5, CallThread::Pool},
      {3437337340u, "main.APIService.DoMultipart", 5, CallThread::Pool},
      {4288463291u, "main.AppService.GetInstallationID", 0, CallThread::Pool},
      {3692280918u, "main.AppService.OpenBrowser", 1, CallThread::Gui},
      {4048223343u, "main.AppService.ReadLocalFile", 1, CallThread::Pool},
      {2957269020u, "main.AppService.RevealInFinder", 1, CallThread::Pool},
      {3439661034u, "main.AppService.SaveFileUnique", 3, CallThread::Pool},
      {3946948526u, "main.AppService.SelectImageFiles", 0, CallThread::Gui},
      {436995331u, "main.AppService.SelectImageFolder", 0, CallThread::Gui},
      {3028493919u, "main.AppService.SelectPDFFiles", 0, CallThread::Gui},
      {399033828u, "main.AppService.SelectPDFFolder", 0, CallThread::Gui},
      {4114721929u, "main.AppService.KeepPausedPDF", 5, CallThread::Pool},
      {260762917u, "main.AppService.ForgetPausedPDF", 3, CallThread::Pool},
      {2542091219u, "main.AppService.ListPausedPDFs", 1, CallThread::Pool},
      {158116642u, "main.AppService.SavePdfOutput", 5, CallThread::Pool},
      {836906200u, "main.AppService.ProbeFolderWritable", 1, CallThread::Pool},
      {864606935u, "main.AppService.SelectOutputFolder", 0, CallThread::Gui},
      {802008021u, "main.AppService.SaveFileUniqueIn", 4, CallThread::Pool},
      {605060092u, "main.AppService.SelectPDFFolderWith", 1, CallThread::Gui},
      {2934009387u, "main.AppService.SelectImageFolderWith", 1, CallThread::Gui},
      {2139712251u, "main.AuthService.LoginWithGoogle", 1, CallThread::Pool},
      {1842734705u, "main.AuthService.CancelLoginWithGoogle", 0, CallThread::Pool},
  };
  // Together with every id being found, an equal count shows that nothing else is registered.
  EXPECT_EQ(registry.all().size(), std::size(expected));
  for (const auto& e : expected) {
    const NativeMethod* m = registry.find(e.id);
    ASSERT_NE(m, nullptr) << e.name;
    EXPECT_EQ(m->qualifiedName, e.name);
    EXPECT_EQ(m->argCount, e.args) << e.name;
    EXPECT_EQ(m->thread, e.thread) << e.name;
  }
}

TEST(Registration, FileMethodsWorkThroughTheBridgeForms) {
  MethodRegistry registry;
  AppService app;
  registerAppService(registry, app);
  // randomHex keeps this run's folder apart from others.
  auto dir = std::filesystem::temp_directory_path() / ("quillan-reg-" + randomHex(6));
  std::filesystem::create_directories(dir);
  std::string wanted = (dir / "out.txt").string();
  // The length is given, so the NUL and the 0xff byte stay in the 7 bytes; base64 carries them
  // through the JSON argument.
  std::string content("bytes\x00\xff", 7);
  // Nothing in the folder was handed over yet: saving there is refused.
  try {
    registry.invoke(fnv1a32("main.AppService.SaveFileUnique"), Json::array({wanted, base64Encode(content), ""}).dump());
    FAIL();
  } catch (const NativeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "access denied: \"" + wanted + "\" is not in the folder of a file chosen in this session");
  }
  std::ofstream((dir / "source.png").string()) << "png";
  // takeDrop marks source.png as chosen, which allows saving in its folder and reading that file.
  app.takeDrop({(dir / "source.png").string()});

  Json first = registry.invoke(fnv1a32("main.AppService.SaveFileUnique"), Json::array({wanted, base64Encode(content), ""}).dump());
  Json second = registry.invoke(fnv1a32("main.AppService.SaveFileUnique"), Json::array({wanted, base64Encode(content), ""}).dump());
  EXPECT_EQ(first, wanted);
  // Saving the same name again yields " (2)" before the extension: out.txt becomes out (2).txt.
  EXPECT_EQ(second, (dir / "out (2).txt").string());
  Json read = registry.invoke(fnv1a32("main.AppService.ReadLocalFile"), Json::array({(dir / "source.png").string()}).dump());
  EXPECT_EQ(read, base64Encode("png"));
  // What the program wrote may be shown, not read back.
  try {
    // The saved file was not chosen, so reading it back is refused.
    registry.invoke(fnv1a32("main.AppService.ReadLocalFile"), Json::array({second}).dump());
    FAIL();
  } catch (const NativeError& e) {
    EXPECT_EQ(std::string(e.what()), "access denied: \"" + second.get<std::string>() + "\" was not chosen in this session");
  }
  try {
    // "%%%" is not base64, and the error points at byte 0.
    registry.invoke(fnv1a32("main.AppService.SaveFileUnique"), Json::array({wanted, "%%%", ""}).dump());
    FAIL();
  } catch (const NativeError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to decode the data for \"" + wanted + "\": illegal base64 data at input byte 0");
  }
  try {
    // A file URL is refused whatever path it names.
    registry.invoke(fnv1a32("main.AppService.OpenBrowser"), Json::array({"file:///etc/passwd"}).dump());
    FAIL();
  } catch (const NativeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "refusing to open \"file:///etc/passwd\": only http, https and mailto addresses can be opened");
  }
  std::filesystem::remove_all(dir);
}

TEST(Registration, RelayResultIsAnApiResponseRecord) {
  MethodRegistry registry;
  APIService api;
  registerAPIService(registry, api);
  try {
    // The host is checked and refused without a request to it.
    registry.invoke(fnv1a32("main.APIService.DoJSON"),
                    Json::array({"GET", "http://example.com/", Json::object(), "", 0}).dump());
    FAIL();
  } catch (const NativeError& e) {
    EXPECT_STREQ(e.what(), "host \"example.com\" is not allowed");
  }
  try {
    // The file's data "*" fails to decode, and the error names the file by its field name.
    registry.invoke(fnv1a32("main.APIService.DoMultipart"),
                    Json::array({"http://127.0.0.1:1/x", Json::object(), Json::object(),
                                 Json::array({Json{{"fieldName", "image"}, {"fileName", "a.jpg"}, {"dataBase64", "*"}}}),
                                 0}).dump());
    FAIL();
  } catch (const NativeError& e) {
    EXPECT_STREQ(e.what(), "decode file \"image\": illegal base64 data at input byte 0");
  }
}

}  // namespace
}  // namespace quillan

/*
 * Checks how the shell's asset handler maps request paths to files, picks content types and cleans
 * paths. tree() answers every lookup from a fixed map of relative paths to Directory, File or
 * Missing. Each table is walked in order, and the input is printed on failure so the broken row
 * can be found.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/assets.h"

namespace quillan {
namespace {

// The root is the empty path. Any path not in the map is Missing, including one with a leading
// slash or dot segments. So a file is found only when resolveAsset looks up cleaned relative
// paths.
EntryKind tree(const std::string& p) {
  static const std::map<std::string, EntryKind> entries{
      {"", EntryKind::Directory},
      {"index.html", EntryKind::File},
      {"favicon.ico", EntryKind::File},
      {"assets", EntryKind::Directory},
      {"assets/index-abc.js", EntryKind::File},
      {"auth", EntryKind::Directory},
      {"auth/google.svg", EntryKind::File},
      {"docs", EntryKind::Directory},
      {"docs/index.html", EntryKind::File},
      {"about.html", EntryKind::File},
      {"empty", EntryKind::Directory},
  };
  auto it = entries.find(p);
  return it == entries.end() ? EntryKind::Missing : it->second;
}

TEST(AssetHandler, AnswersByPath) {
  struct Case {
    const char* path;
    int status;
    const char* file;
  };
  // Each row gives the request, the expected status and the tree path served; file is empty
  // whenever the status is not 200. An empty folder gives 404 because it holds no index.html. The
  // query and fragment in the last row do not change which file is served.
  const Case cases[] = {
      {"/", 200, "index.html"},
      {"", 200, "index.html"},
      {"/index.html", 200, "index.html"},
      {"/assets/index-abc.js", 200, "assets/index-abc.js"},
      {"/auth/google.svg", 200, "auth/google.svg"},
      {"/docs/", 200, "docs/index.html"},
      {"/docs", 500, ""},                 // a directory needs the final slash
      {"/favicon.ico/", 500, ""},         // a file must not have one
      {"/about", 200, "about.html"},      // no extension: retried as .html
      {"/about.txt", 404, ""},            // has an extension: no retry
      {"/missing", 404, ""},              // a page path never falls back to index.html
      {"/assets/missing.js", 404, ""},
      {"/empty/", 404, ""},
      {"/../../etc/passwd", 404, ""},     // cannot climb out of the tree
      {"/./assets//index-abc.js", 200, "assets/index-abc.js"},
      {"/?x=1#/dashboard", 200, "index.html"},
  };
  for (const Case& c : cases) {
    AssetAnswer a = resolveAsset(c.path, tree);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.file, c.file) << c.path;
  }
}

TEST(AssetHandler, ContentTypeByExtensionThenSniffing) {
  struct Case {
    const char* name;
    std::string head;
    const char* type;
  };
  // Extensions match regardless of case, as b.JS shows. Here only names without an extension are
  // typed by their first bytes: text without markup becomes text/plain, while control bytes after
  // an unknown extension give application/octet-stream.
  const Case cases[] = {
      {"index.html", "", "text/html; charset=utf-8"},
      {"a/b.JS", "", "text/javascript; charset=utf-8"},
      {"x.css", "", "text/css; charset=utf-8"},
      {"g.svg", "", "image/svg+xml"},
      {"f.woff2", "", "font/woff2"},
      {"noext", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"noext", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"noext", "%PDF-1.7", "application/pdf"},
      {"noext", "plain words", "text/plain; charset=utf-8"},
      {"data.bin", std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentTypeFor(c.name, c.head), c.type) << c.name;
}

TEST(AssetHandler, CleanPath) {
  // Dot segments and doubled slashes go away, and .. drops the segment before it. The result has
  // no leading or trailing slash. A .. above the root stays at the root, which gives the empty
  // path.
  EXPECT_EQ(cleanPath("/a/./b/../c//d/"), "a/c/d");
  EXPECT_EQ(cleanPath("../.."), "");
}

}  // namespace
}  // namespace quillan

/*
 * Checks how a Uri's parts are joined into text, what its last path segment is, and that equality
 * and hashing follow the joined text.
 */
#include "core/store/sqlite/uri.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"

namespace qv {
namespace {

TEST(UriTest, TextFormAndLastSegment) {
  struct Case {
    Uri uri;
    const char* text;
    const char* last;
  };
  // No "/" is added between authority and path, so "A" and "File" join as "AFile", yet the last
  // segment is cut from the path alone.
  const Case cases[] = {
      {TableSync::URI, "Content://ContentProvider/Sync", "Sync"},
      {TableFile::GenUri("0f8fad5b-d9cb-469f-a165-70867728950e"),
       "Content://TreeProvider/0f8fad5b-d9cb-469f-a165-70867728950e/File", "File"},
      {Uri("Content", "ContentProvider", ""), "Content://ContentProvider", ""},
      {Uri("Content", "ContentProvider", "/"), "Content://ContentProvider/", ""},
      {Uri("Content", "A", "File"), "Content://AFile", "File"},
      {Uri("Content", "A", "/x/y"), "Content://A/x/y", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, c.uri.AsString());
    EXPECT_EQ(c.last, c.uri.GetLastPathSegment());
  }
  // The id belongs to the authority, which leaves "/File" as the path.
  EXPECT_EQ("TreeProvider/0f8fad5b-d9cb-469f-a165-70867728950e", cases[1].uri.GetAuthority());
}

TEST(UriTest, EqualityAndHashFollowTheTextForm) {
  // Different parts, same text: one table as far as sets of touched URIs are concerned.
  Uri a("Content", "A", "/File");
  Uri b("Content", "A/", "File");
  Uri c("Content", "A", "/Files");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  std::unordered_set<Uri> set = {a, b, c, TableSync::URI, TableSync::URI};
  // Five entries hold three texts: b repeats a, and TableSync::URI is given twice.
  EXPECT_EQ(3u, set.size());
}

}  // namespace
}  // namespace qv

/*
 * Replays scripted adds and deletes against a Trie and compares the return values, the final tree
 * and a set of lookups with a table. The cases cover the label splits an add causes, the pruning
 * when a wider path arrives and the merges after a delete. A separate test takes and frees ordered
 * pairs through the static calls of TreeMutex; a pair stays held between calls, so the test frees
 * what it took.
 */
#include "core/syncbase/trie.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/syncbase/tree_mutex.h"

namespace qv {
namespace {

// One step of a script. result is the expected return value: 1 when the stored set changes, 0 when
// the added path is already covered or the path to delete is not itself stored.
struct Op {
  char kind;  // 'a' add, 'd' del
  const char* path;
  int result;
};

struct TrieCase {
  const char* name;
  std::vector<Op> ops;
  // The expected DebugString: a node's label, then its children in parentheses, so "/(a/(b/,c/))"
  // holds /a/b/ and /a/c/. Siblings stand in the order the script adds them; reordering ops can
  // change the text.
  const char* shape;
  // Lookups run on the final trie only. With /a/b/ stored, /a/b/c/ is UNDER, /a/ is ANCESTOR and
  // /a/bc/ is a MISS, because the closing slash is part of the label.
  std::vector<std::pair<const char*, int>> finds;
};

// Labels are cut at bytes, not at folder names: adding /ac/ beside /ab/x/ and /ab/y/ leaves a node
// "a" whose child "b/" keeps x/ and y/. A delete reverses this when one child remains, except at
// the root.
TEST(TrieTest, AddDelAndFindKeepTheCompressedShape) {
  const TrieCase cases[] = {
      {"empty trie misses everything", {}, "", {{"/", TRIE_MISS}, {"/a/", TRIE_MISS}}},
      {"one path",
       {{'a', "/a/b/", 1}},
       "/(a/b/)",
       {{"/a/b/", TRIE_EXACT},
        {"/a/b/c/", TRIE_UNDER},
        {"/a/", TRIE_ANCESTOR},
        {"/", TRIE_ANCESTOR},
        {"/a/c/", TRIE_MISS},
        {"/x/", TRIE_MISS},
        {"/a/bc/", TRIE_MISS}}},
      {"sibling splits the label",
       {{'a', "/a/b/", 1}, {'a', "/a/c/", 1}},
       "/(a/(b/,c/))",
       {{"/a/b/", TRIE_EXACT}, {"/a/c/", TRIE_EXACT}, {"/a/", TRIE_ANCESTOR}}},
      {"split keeps the old children under the old rest",
       {{'a', "/ab/x/", 1}, {'a', "/ab/y/", 1}, {'a', "/ac/", 1}},
       "/(a(b/(x/,y/),c/))",
       {{"/ab/x/", TRIE_EXACT},
        {"/ab/y/", TRIE_EXACT},
        {"/ac/", TRIE_EXACT},
        {"/ab/", TRIE_ANCESTOR}}},
      {"a covered path changes nothing",
       {{'a', "/a/b/", 1}, {'a', "/a/b/c/", 0}, {'a', "/a/b/", 0}},
       "/(a/b/)",
       {{"/a/b/c/", TRIE_UNDER}}},
      {"an ancestor replaces the paths it covers",
       {{'a', "/a/b/", 1}, {'a', "/a/c/", 1}, {'a', "/a/", 1}},
       "/(a/)",
       {{"/a/", TRIE_EXACT}, {"/a/b/", TRIE_UNDER}}},
      {"an ancestor ending inside a label cuts it",
       {{'a', "/a/b/c/", 1}, {'a', "/a/", 1}},
       "/(a/)",
       {{"/a/b/c/", TRIE_UNDER}}},
      {"root alone covers everything",
       {{'a', "/", 1}, {'a', "/x/", 0}},
       "/",
       {{"/", TRIE_EXACT}, {"/x/", TRIE_UNDER}, {"/x/y/", TRIE_UNDER}}},
      {"adding the root drops every stored path",
       {{'a', "/a/", 1}, {'a', "/b/", 1}, {'a', "/", 1}},
       "/",
       {{"/a/", TRIE_UNDER}}},
      {"a folder does not match its longer sibling name",
       {{'a', "/a/", 1}},
       "/(a/)",
       {{"/ab/", TRIE_MISS}, {"/a/b/", TRIE_UNDER}}},
      {"underscore and percent are plain bytes",
       {{'a', "/a_c/", 1}, {'a', "/abc/", 1}, {'a', "/a%/", 1}},
       "/(a(_c/,bc/,%/))",
       {{"/a_c/", TRIE_EXACT}, {"/axc/", TRIE_MISS}, {"/abc/", TRIE_EXACT}, {"/a%/", TRIE_EXACT}}},
      {"case matters",
       {{'a', "/Docs/", 1}},
       "/(Docs/)",
       {{"/docs/", TRIE_MISS}, {"/DOCS/", TRIE_MISS}, {"/Docs/", TRIE_EXACT}}},
      {"delete of a prefix only changes nothing",
       {{'a', "/a/b/", 1},
        {'a', "/a/c/", 1},
        {'d', "/a/", 0},
        {'d', "/a/b/c/", 0},
        {'d', "/x/", 0}},
       "/(a/(b/,c/))",
       {}},
      {"delete merges the parent with its last child",
       {{'a', "/a/b/", 1}, {'a', "/a/c/", 1}, {'d', "/a/b/", 1}},
       "/(a/c/)",
       {{"/a/c/", TRIE_EXACT}, {"/a/b/", TRIE_MISS}, {"/a/", TRIE_ANCESTOR}}},
      {"merge takes over the child's children",
       {{'a', "/a/b/x/", 1}, {'a', "/a/b/y/", 1}, {'a', "/a/c/", 1}, {'d', "/a/c/", 1}},
       "/(a/b/(x/,y/))",
       {{"/a/b/x/", TRIE_EXACT}, {"/a/b/y/", TRIE_EXACT}, {"/a/b/", TRIE_ANCESTOR}}},
      {"root keeps a single child without merging",
       {{'a', "/a/", 1}, {'a', "/b/", 1}, {'d', "/a/", 1}},
       "/(b/)",
       {{"/b/", TRIE_EXACT}, {"/a/", TRIE_MISS}}},
      {"deleting the last path empties the trie",
       {{'a', "/a/", 1}, {'d', "/a/", 1}, {'d', "/a/", 0}},
       "",
       {{"/a/", TRIE_MISS}, {"/", TRIE_MISS}}},
      {"deleting the root empties the trie",
       {{'a', "/", 1}, {'d', "/", 1}},
       "",
       {{"/", TRIE_MISS}}},
      {"the trie grows again after emptying",
       {{'a', "/a/", 1}, {'d', "/a/", 1}, {'a', "/b/", 1}},
       "/(b/)",
       {{"/b/", TRIE_EXACT}}},
  };
  for (const TrieCase& c : cases) {
    SCOPED_TRACE(c.name);
    Trie trie;
    for (const Op& op : c.ops) {
      SCOPED_TRACE(std::string(1, op.kind) + " " + op.path);
      // A kind other than 'a' runs as a delete.
      EXPECT_EQ(op.kind == 'a' ? trie.Add(op.path) : trie.Del(op.path), op.result);
    }
    EXPECT_EQ(trie.DebugString(), c.shape);
    for (const auto& [path, code] : c.finds) {
      SCOPED_TRACE(path);
      EXPECT_EQ(trie.Find(path), code);
    }
  }
}

// (3, 5) and (5, 3) are separate locks, and a second try on a held pair returns false at once,
// even from the thread that holds it.
TEST(TreeMutexTest, PairsAreOrderedAndNeverWait) {
  EXPECT_TRUE(TreeMutex::TryLock(3, 5));
  EXPECT_FALSE(TreeMutex::TryLock(3, 5));
  EXPECT_TRUE(TreeMutex::TryLock(5, 3));
  // Frees (3, 5) only; (5, 3) stays held until the last line.
  TreeMutex::Unlock(3, 5);
  TreeMutex::Unlock(7, 7);  // never held: nothing happens
  EXPECT_TRUE(TreeMutex::TryLock(3, 5));
  TreeMutex::Unlock(3, 5);
  TreeMutex::Unlock(5, 3);
}

}  // namespace
}  // namespace qv

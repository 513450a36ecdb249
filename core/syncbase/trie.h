// A compressed prefix tree of tree-relative paths: answers whether a path lies on, under or above
// a stored path.
#ifndef QV_CORE_SYNCBASE_TRIE_H_
#define QV_CORE_SYNCBASE_TRIE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {

enum {
  TRIE_ANCESTOR = 1,  // the query is a proper prefix of one or more stored paths
  TRIE_UNDER = 2,     // a stored path is a proper prefix of the query
  TRIE_EXACT = 3,     // the query is stored
  TRIE_MISS = 4,      // none of these
};

class TrieNode;

struct TrieSearchResult {
  int32_t code = TRIE_MISS;
  // The node where the search stopped (null for an empty trie).
  TrieNode* node = nullptr;
  // Position reached in the query.
  size_t query_pos = 0;
  // Position reached in the node's label.
  size_t label_pos = 0;
};

// A node without children is a stored path: the concatenation of the labels from the root down.
// Siblings never begin with the same character.
class TrieNode {
 public:
  TrieNode(std::string label, TrieNode* parent) : label_(std::move(label)), parent_(parent) {}
  TrieNode(const TrieNode&) = delete;
  TrieNode& operator=(const TrieNode&) = delete;

  // Continues a search from this node with the positions already in *result.
  void Search(const std::string& path, TrieSearchResult* result);
  void AppendDebugString(std::string* out) const;

 private:
  friend class Trie;

  std::string label_;
  std::vector<std::unique_ptr<TrieNode>> children_;  // in the order they were added
  TrieNode* parent_;                                 // null for the root
};

// Paths begin with "/". Callers that store folders write them with a trailing "/" so that /a/
// and /ab/ never match each other; the trie compares plain bytes (case-sensitive, no wildcards).
//
// Not thread-safe: the owner serialises access.
class Trie {
 public:
  Trie() = default;
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // 1 when the trie changed, 0 when the path was already covered. Adding "/" makes the root the
  // only stored path, which covers everything.
  int Add(const std::string& path);
  // 1 when an exactly stored path was removed, 0 otherwise.
  int Del(const std::string& path);
  // The search code of the path; TRIE_MISS for an empty trie.
  int Find(const std::string& path) const;
  bool empty() const { return root_.empty(); }
  // The node labels in nesting form, for example "/(a/(b/,c/))"; "" for an empty trie.
  std::string DebugString() const;

 private:
  TrieSearchResult Search(const std::string& path) const;

  std::vector<std::unique_ptr<TrieNode>> root_;  // empty, or exactly one node labelled "/"
};

}  // namespace qv

#endif  // QV_CORE_SYNCBASE_TRIE_H_

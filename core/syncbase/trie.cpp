/*
 * Stores paths in a tree whose nodes share common prefixes, and keeps only the topmost ones:
 * adding a path drops the stored paths it covers. Search does the matching and reports where it
 * stopped, and Add and Del use that node and those positions to split, extend or merge nodes. Add
 * splits a label where two paths part, and Del joins a lone remaining child back into its parent,
 * so inner nodes below the root keep at least two children.
 */
#include "core/syncbase/trie.h"

#include <algorithm>

namespace qv {

void TrieNode::Search(const std::string& path, TrieSearchResult* result) {
  TrieNode* node = this;
  size_t q = result->query_pos;
  size_t l = result->label_pos;
  for (;;) {
    // Reaching this point means the node's whole label matched, so a node without children is a
    // stored path that equals the query or is a prefix of it.
    if (node->children_.empty()) {
      result->code = q >= path.size() ? TRIE_EXACT : TRIE_UNDER;
      break;
    }
    if (q >= path.size()) {
      result->code = TRIE_ANCESTOR;
      break;
    }
    TrieNode* next = nullptr;
    for (const auto& child : node->children_) {
      if (child->label_[0] == path[q]) {
        next = child.get();
        break;
      }
    }
    if (next == nullptr) {
      result->code = TRIE_MISS;
      break;
    }
    node = next;
    ++q;
    // The first character was already compared when the child was chosen.
    l = 1;
    const std::string& label = node->label_;
    while (l < label.size() && q < path.size() && label[l] == path[q]) {
      ++l;
      ++q;
    }
    // A fully matched label goes round again even when the query has ended; the top of the loop
    // then tells an exact match from an ancestor.
    if (l == label.size()) continue;
    result->code = q >= path.size() ? TRIE_ANCESTOR : TRIE_MISS;
    break;
  }
  result->node = node;
  result->query_pos = q;
  result->label_pos = l;
}

void TrieNode::AppendDebugString(std::string* out) const {
  out->append(label_);
  if (children_.empty()) return;
  out->push_back('(');
  for (size_t i = 0; i < children_.size(); ++i) {
    if (i > 0) out->push_back(',');
    children_[i]->AppendDebugString(out);
  }
  out->push_back(')');
}

std::string Trie::DebugString() const {
  std::string out;
  if (!root_.empty()) root_[0]->AppendDebugString(&out);
  return out;
}

TrieSearchResult Trie::Search(const std::string& path) const {
  TrieSearchResult result;
  if (root_.empty()) return result;
  TrieNode* root = root_[0].get();
  // The root's "/" is taken as matched without looking at the query, which relies on paths
  // beginning with "/".
  result.query_pos = 1;
  result.label_pos = root->label_.size();
  root->Search(path, &result);
  return result;
}

int Trie::Find(const std::string& path) const { return Search(path).code; }

int Trie::Add(const std::string& path) {
  if (root_.empty()) {
    root_.push_back(std::make_unique<TrieNode>("/", nullptr));
    // For "/" itself the root stays without children, which makes it the stored path.
    if (path.size() >= 2) {
      root_[0]->children_.push_back(std::make_unique<TrieNode>(path.substr(1), root_[0].get()));
    }
    return 1;
  }
  TrieSearchResult r = Search(path);
  TrieNode* node = r.node;
  switch (r.code) {
    case TRIE_UNDER:
    case TRIE_EXACT:
      return 0;
    case TRIE_ANCESTOR:
      // The query ends on or inside this node: it becomes the stored path and its stored
      // descendants, now covered, go away.
      if (r.label_pos < node->label_.size()) node->label_.resize(r.label_pos);
      node->children_.clear();
      return 1;
    default:
      break;
  }
  // The paths part inside the label, so the node is split. With "/abc" stored, adding "/abd" stops
  // at label position 2: the node keeps "ab", "c" moves into a new child that takes over the old
  // children, and "d" is added beside it.
  if (r.label_pos < node->label_.size()) {
    auto old_rest = std::make_unique<TrieNode>(node->label_.substr(r.label_pos), node);
    old_rest->children_ = std::move(node->children_);
    // The moved children still point at the shortened node; Del climbs through parent_, so they
    // must point at their new owner.
    for (auto& child : old_rest->children_) child->parent_ = old_rest.get();
    node->label_.resize(r.label_pos);
    node->children_.clear();
    node->children_.push_back(std::move(old_rest));
  }
  // The search found no child starting with this character, so siblings keep distinct first
  // characters.
  node->children_.push_back(std::make_unique<TrieNode>(path.substr(r.query_pos), node));
  return 1;
}

int Trie::Del(const std::string& path) {
  TrieSearchResult r = Search(path);
  if (r.code != TRIE_EXACT) return 0;
  TrieNode* node = r.node;
  TrieNode* parent = node->parent_;
  if (parent == nullptr) {
    root_.clear();
    return 1;
  }
  auto& siblings = parent->children_;
  // This destroys the node, so its parent had to be read beforehand.
  siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                              [node](const auto& child) { return child.get() == node; }));
  // Undoes a split: removing "/abd" leaves "ab" with the lone child "c", which becomes "abc"
  // again. The root is exempt because its label must stay "/".
  if (parent->parent_ != nullptr && siblings.size() == 1) {
    // Taken out of the vector first, because assigning parent->children_ below would otherwise
    // destroy the child while its own children are being moved.
    std::unique_ptr<TrieNode> only = std::move(siblings[0]);
    parent->label_ += only->label_;
    parent->children_ = std::move(only->children_);
    for (auto& child : parent->children_) child->parent_ = parent;
  } else if (siblings.empty()) {
    // Only the root is left without children here: an inner node always keeps two or more.
    root_.clear();
  }
  return 1;
}

}  // namespace qv

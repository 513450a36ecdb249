// Path forms, normalisation and the ignore rules shared by the scan, the event monitor, the API and
// every receiver of paths from peers.
#ifndef QV_CORE_SYNCBASE_PATH_RULES_H_
#define QV_CORE_SYNCBASE_PATH_RULES_H_

#include <string>
#include <string_view>

namespace qv {

// The push metadata file at the end of a PUT stream.
inline constexpr char SYNC_FILE_TASKS_META_FILE[] = ".quorvel.meta";
// The hidden download folder of a tree and the prefix of received-push folders.
inline constexpr char PULL_DATA_TEMP_DIR[] = ".qvtm";

// Normalises in place: runs of "/" become one, "." components go, ".." removes the component
// before it (at the top of an absolute path it is dropped), a trailing "/" goes ("/" stays "/").
// Returns path, or null when a relative path climbs above its start.
char* normalize_path_for_linux(char* path);
// normalize_path_for_linux on the string's own characters; false when it fails (the string then
// holds a partly normalised text that callers discard).
bool NormalizePath(std::string* path);

// Not empty and begins with "/": the form of roots and the data folder.
bool IsAbsolutePath(const std::string& path);
// Not empty and begins with "/" or a backslash: the form of tree-relative paths.
bool IsRelativePath(const std::string& path);

// These two look at the last component (after the last "/", or the whole text).
bool IsIgnoreFile(std::string_view path);
// A name beginning with ".qvtm", or one of "$RECYCLE.BIN", "RECYCLER", ".thumbnails",
// "System Volume Information"; exact and case-sensitive.
bool IsIgnoreDir(std::string_view path);
// A tree-relative path inside (or naming) an ignored folder at the top of the tree.
bool IsInIgnoreDir(std::string_view path);

// What a receiver admits besides ordinary entries.
enum PeerPathAllow {
  kPeerPathEntry = 0,
  // "/" (the tree root) where a folder listing or a favourite names it.
  kPeerPathAllowRoot = 1,
  // "/.quorvel.meta" where a PUT stream ends with the push metadata file.
  kPeerPathAllowPushMeta = 2,
};

// The one decision whether a tree-relative path from a peer may be used: it begins with "/", has
// no empty, "." or ".." component (so no trailing "/"), no NUL, at most 4096 bytes and components
// of at most 255 bytes, and names no ignored folder or anything inside one, nor the push metadata
// file unless allowed, nor anything below a component of that name. Rows in metadata pages, push
// metadata, tar entries in both directions, GET file lists and single-file requests all pass here
// before they reach the disk or a table.
bool IsAcceptablePeerPath(std::string_view path, int allow = kPeerPathEntry);

}  // namespace qv

#endif  // QV_CORE_SYNCBASE_PATH_RULES_H_

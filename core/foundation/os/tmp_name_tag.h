// The mark by which this device tells the temporaries it made from anything else of their form.
//
// A temporary this device makes in a synced folder (the copy of a move across mounts, the folder
// of a received push) is named ".qvtm" and six letters or digits: three drawn at random, then
// three that a key only this device holds derives from them (a keyed SHA-256). What a crash left
// under such a name is taken for this device's own, and removed, only when its last three
// characters are the ones the key derives: a user's file of that form, or another device's
// temporary, carries them by chance about once in 62^3 names, and nobody without the key can
// make a name that carries them on purpose. The key is kept in the data folder, so what one run
// left the next can still tell. Without a key (none loaded, or none could be read or made) the
// six characters are all random and nothing is taken for this device's own.
//
// Thread contract: any thread; the key is guarded by a process-wide mutex.
#ifndef QV_CORE_FOUNDATION_OS_TMP_NAME_TAG_H_
#define QV_CORE_FOUNDATION_OS_TMP_NAME_TAG_H_

#include <stddef.h>

#include <string>
#include <string_view>

namespace qv {

// The file in the data folder that holds the key: 32 random bytes, mode 0600.
inline constexpr char kTmpNameKeyFile[] = "tmp-names.key";
// The letters or digits after a temporary's prefix.
inline constexpr size_t kTmpNameTailSize = 6;

// Sets the key from data_folder's kTmpNameKeyFile, made there first when missing, or when what
// stands there is not a key (a key made anew leaves what the old one marked to the user). When
// the key can be neither read nor made the process has none (logged) and false comes back.
bool LoadTmpNameKey(const std::string& data_folder);
// The key kept in data_folder, read without making one; false when there is none.
bool ReadTmpNameKey(const std::string& data_folder, std::string* key);
// Sets the key as given; an empty one leaves the process without a key.
void SetTmpNameKey(const std::string& key);

// Appends the six letters or digits of a new temporary's name, marked with the key when there is
// one. False (errno set) when no random bytes came.
bool AppendTmpNameTail(std::string* name);
// dir + "/" + prefix + the six characters AppendTmpNameTail gives, a name with no entry on disk
// when chosen (one that is taken is drawn again, a hundred times at most). False (errno set) when
// out is null, no random bytes came or no free name was found.
bool MarkedTmpPath(const std::string& dir, const std::string& prefix, std::string* out);
// Whether tail (the six characters after the prefix) carries this device's mark: false without a
// key, and for anything but six letters or digits.
bool IsOwnTmpNameTail(std::string_view tail);
// The six characters that key marks random (three letters or digits) with: random, then the
// three the key derives from it. Empty when random is not three letters or digits or key is
// empty.
std::string TmpNameTail(std::string_view key, std::string_view random);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_TMP_NAME_TAG_H_

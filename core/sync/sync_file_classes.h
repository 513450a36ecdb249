// The classes of the mask table that change one row and, at most, the one disk entry at its path.
// The row operation comes from the intermediate base (insert, update or clock merge, see
// sync_file.h), the disk step from DiskStep. Class names: the destination's state, then the
// source's, each Fr (removed file), Fn (normal file), Dr (removed directory) or Dn (normal
// directory); inserts name the source's state only.
//
// Moves into place never replace an existing entry (the next sync's disk check handles what is
// in the way), except 0x55, which replaces the local file by its new version in one atomic move.
// The steps that delete or replace a local file first check that what is on disk still matches
// the destination row, so an edit made after the decision is never lost.
#ifndef QV_CORE_SYNC_SYNC_FILE_CLASSES_H_
#define QV_CORE_SYNC_SYNC_FILE_CLASSES_H_

#include "core/sync/sync_file.h"

namespace qv {

// 0x00: the row operation of its base, no disk step.
class SyncFileFrInsert : public SyncFileInsert {
 public:
  using SyncFileInsert::SyncFileInsert;
};

// 0x01: set metadata.
class SyncFileFnInsertMeta : public SyncFileInsert {
 public:
  using SyncFileInsert::SyncFileInsert;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x02: the row operation of its base, no disk step.
class SyncFileDrInsert : public SyncFileInsert {
 public:
  using SyncFileInsert::SyncFileInsert;
};

// 0x03: create the directory.
class SyncFileDnInsert : public SyncFileInsert {
 public:
  using SyncFileInsert::SyncFileInsert;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x41: move the temp file into place.
class SyncFileFnInsertData : public SyncFileInsert {
 public:
  using SyncFileInsert::SyncFileInsert;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x10: the row operation of its base, no disk step.
class SyncFileFrFrUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;
};

// 0x11: set metadata.
class SyncFileFrFnUpdateMeta : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x51: move the temp file into place.
class SyncFileFrFnUpdateData : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x12: the row operation of its base, no disk step.
class SyncFileFrDrUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;
};

// 0x13: create the directory.
class SyncFileFrDnUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x14: delete the local file (only while it still matches the destination row).
class SyncFileFnFrUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x55: replace the local file (only while it still matches the destination row) by the temp file
// in one atomic move.
class SyncFileFnFnUpdateData : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x17: delete the local file (as 0x14), then create the directory.
class SyncFileFnDnUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x18: the row operation of its base, no disk step.
class SyncFileDrFrUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;
};

// 0x1a: the row operation of its base, no disk step.
class SyncFileDrDrUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;
};

// 0x1c: remove the local directory (only an empty one).
class SyncFileDnFrUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x5d: remove the local directory, then move the temp file into place.
class SyncFileDnFnUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// 0x1f: the row operation of its base, no disk step.
class SyncFileDnDnUpdate : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;
};

// 0x15: the row operation of its base, its base's disk step.
class SyncFileFnFnUpdateMeta : public SyncFileFrFnUpdateMeta {
 public:
  using SyncFileFrFnUpdateMeta::SyncFileFrFnUpdateMeta;
};

// 0x19: the row operation of its base, its base's disk step.
class SyncFileDrFnUpdateMeta : public SyncFileFrFnUpdateMeta {
 public:
  using SyncFileFrFnUpdateMeta::SyncFileFrFnUpdateMeta;
};

// 0x59: the row operation of its base, its base's disk step.
class SyncFileDrFnUpdateData : public SyncFileFrFnUpdateData {
 public:
  using SyncFileFrFnUpdateData::SyncFileFrFnUpdateData;
};

// 0x61: the row operation of its base, its base's disk step.
class SyncFileFrFnConflict : public SyncFileFrFnUpdateData {
 public:
  using SyncFileFrFnUpdateData::SyncFileFrFnUpdateData;
};

// 0x69: the row operation of its base, its base's disk step.
class SyncFileDrFnConflict : public SyncFileFrFnUpdateData {
 public:
  using SyncFileFrFnUpdateData::SyncFileFrFnUpdateData;
};

// 0x1b: the row operation of its base, its base's disk step.
class SyncFileDrDnUpdate : public SyncFileFrDnUpdate {
 public:
  using SyncFileFrDnUpdate::SyncFileFrDnUpdate;
};

// 0x23: the row operation of its base, its base's disk step.
class SyncFileFrDnConflict : public SyncFileFrDnUpdate {
 public:
  using SyncFileFrDnUpdate::SyncFileFrDnUpdate;
};

// 0x2b: the row operation of its base, its base's disk step.
class SyncFileDrDnConflict : public SyncFileFrDnUpdate {
 public:
  using SyncFileFrDnUpdate::SyncFileFrDnUpdate;
};

// 0x16: the row operation of its base, its base's disk step.
class SyncFileFnDrUpdate : public SyncFileFnFrUpdate {
 public:
  using SyncFileFnFrUpdate::SyncFileFnFrUpdate;
};

// 0x1e: the row operation of its base, its base's disk step.
class SyncFileDnDrUpdate : public SyncFileDnFrUpdate {
 public:
  using SyncFileDnFrUpdate::SyncFileDnFrUpdate;
};

// 0x20: the row operation of its base, no disk step.
class SyncFileFrFrConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x22: the row operation of its base, no disk step.
class SyncFileFrDrConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x24 (the local file stays): the row operation of its base, no disk step.
class SyncFileFnFrConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x26: the row operation of its base, no disk step.
class SyncFileFnDrConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x28: the row operation of its base, no disk step.
class SyncFileDrFrConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x2a: the row operation of its base, no disk step.
class SyncFileDrDrConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x2c (the local directory stays): the row operation of its base, no disk step.
class SyncFileDnFrConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x2e: the row operation of its base, no disk step.
class SyncFileDnDrConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x2f: the row operation of its base, no disk step.
class SyncFileDnDnConflict : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

// 0x15 made by the disk check (not by the mask table) when the source holds the very content,
// time and mode the destination row recorded but the local file changed since the row's scan: the
// row takes the source's version alone (the row operation of its base) and the file stays as it
// is, no disk step. The next scan then records the change on top of that version.
class SyncFileVersionOnly : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_SYNC_FILE_CLASSES_H_

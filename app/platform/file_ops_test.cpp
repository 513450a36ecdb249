/*
 * Checks RemoveTree against real files in a temporary folder. The folder to delete holds links to
 * a sibling folder, and the test passes only if the first is gone and the sibling's files remain.
 * It then tries a link, a missing path and a plain file as the path itself.
 */
#include "app/platform/file_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace qv::platform {
namespace {

// A failed assertion here ends only this helper; the calling test goes on.
void Touch(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
}

TEST(RemoveTreeTest, NeverFollowsSymbolicLinksOutOfTheFolder) {
  QTemporaryDir tmp;
  const QString outside = tmp.path() + "/outside";
  const QString doomed = tmp.path() + "/quorvel";
  ASSERT_TRUE(QDir().mkpath(outside + "/deep"));
  Touch(outside + "/keep.txt");
  Touch(outside + "/deep/keep2.txt");
  ASSERT_TRUE(QDir().mkpath(doomed + "/local_sync_dir/a/b"));
  Touch(doomed + "/local_sync_dir/a/b/f.txt");
  Touch(doomed + "/top.txt");
  // Links to a folder and to a file outside, at the top and deep inside, and a dangling one.
  ASSERT_EQ(symlink(outside.toUtf8().constData(), (doomed + "/link-dir").toUtf8().constData()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").toUtf8().constData(),
                    (doomed + "/local_sync_dir/a/link-file").toUtf8().constData()),
            0);
  ASSERT_EQ(symlink(outside.toUtf8().constData(),
                    (doomed + "/local_sync_dir/a/b/link-dir2").toUtf8().constData()),
            0);
  // Following this link would report a missing entry, which the removal skips as already gone; the
  // link would stay and its folder could not be removed.
  ASSERT_EQ(symlink("/nonexistent", (doomed + "/dangling").toUtf8().constData()), 0);

  QString error;
  EXPECT_TRUE(RemoveTree(doomed, &error)) << error.toStdString();
  EXPECT_FALSE(QFileInfo::exists(doomed));
  EXPECT_TRUE(QFileInfo::exists(outside + "/keep.txt"));
  EXPECT_TRUE(QFileInfo::exists(outside + "/deep/keep2.txt"));

  // The path itself a link to a folder: the link goes, the folder stays.
  const QString link = tmp.path() + "/link-root";
  ASSERT_EQ(symlink(outside.toUtf8().constData(), link.toUtf8().constData()), 0);
  EXPECT_TRUE(RemoveTree(link));
  // Asks about the link itself, since exists follows links and would be true for a link left
  // behind.
  EXPECT_FALSE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(outside + "/keep.txt"));

  // Nothing at the path counts as success.
  EXPECT_TRUE(RemoveTree(tmp.path() + "/never-there"));
  Touch(tmp.path() + "/plain.txt");
  EXPECT_TRUE(RemoveTree(tmp.path() + "/plain.txt"));
  EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/plain.txt"));
}

}  // namespace
}  // namespace qv::platform

#include "app/shell/qu_error_words.h"

#include <errno.h>
#include <string.h>

#include <iterator>

#include "core/foundation/base/errors.h"

namespace qv::shell {
namespace {

// Indexed by the core's code, one row per code with its name. A newer core may add codes at the
// end: those fall back to a sentence with the number, so this table need not grow in step.
// clang-format off
constexpr const char* kWords[] = {
    "成功",                              // ERR_OK
    "同步核心尚未启动",                  // ERR_KERNEL_NOT_STARTUP
    "同步核心出错",                      // ERR_GENERAL
    "读取配置失败：还没有设置同步口令",  // ERR_CONFIG
    "设备已存在",                        // ERR_DEVICE_EXIST
    "设备不存在",                        // ERR_DEVICE_NOENT
    "同步已存在",                        // ERR_SYNC_EXIST
    "同步不存在",                        // ERR_SYNC_NOENT
    "同步目录已存在",                    // ERR_TREE_EXIST
    "同步目录不存在",                    // ERR_TREE_NOENT
    "同步目录不能放在另一个同步目录里",  // ERR_NESTED_TREE
    "文件夹不存在",                      // ERR_DIR_NOENT
    "已经收藏过了",                      // ERR_FAVOURITE_EXIST
    "没有这个收藏",                      // ERR_FAVOURITE_NOENT
    "收藏列表已存在",                    // ERR_SYNCLIST_EXIST
    "收藏列表不存在",                    // ERR_SYNCLIST_NOENT
    "同步目录不一致",                    // ERR_SYNCDIR_MISMATCH
    "内部消息出错",                      // ERR_ZMQ
    "等待回应超时",                      // ERR_TIMEOUT
    "内存不足",                          // ERR_NEW_FAIL
    "加密或解密失败",                    // ERR_CIPHER
    "路径不正确",                        // ERR_BAD_PATH
    "读写文件出错",                      // ERR_OS_IO
    "网络连接出错",                      // ERR_OS_SOCKET
    "线程出错",                          // ERR_OS_THREAD
    "定时器出错",                        // ERR_OS_TIMER
    "收到的消息无效",                    // ERR_INVALID_MSG
    "没有权限",                          // ERR_PERMISSION_DENY
    "数据处理出错",                      // ERR_CONTENT
    "数据库出错",                        // ERR_SQLITE
    "端口已被占用",                      // ERR_ADDRINUSE
    "端口无效",                          // ERR_INVALID_PORT
    "同步信息无效",                      // ERR_INVALID_SYNCBLOB
    "标识无效",                          // ERR_INVALID_UUID
    "对方不受信任",                      // ERR_UNTRUSTED
    "文件监视出错",                      // ERR_MONITOR
    "收藏列表处理失败",                  // ERR_SYNCLIST
    "请求无效",                          // ERR_INVALID_METHOD
    "任务已取消",                        // ERR_CANCEL
    "上传失败",                          // ERR_PUT_FAIL
    "文件打包出错",                      // ERR_TAR
    "对方拒绝了请求",                    // ERR_REFUSED
    "无法取得临时文件夹",                // ERR_GET_TMP_DIR
    "无法取得同步目录",                  // ERR_GET_TREE_ROOT
    "格式无效",                          // ERR_INVALID_FORMAT
    "安全连接出错",                      // ERR_SSL
    "无法读取证书",                      // ERR_GET_CERT
    "无法读取私钥",                      // ERR_GET_PRIVATE_KEY
    "私钥无效",                          // ERR_PRIVATE_KEY
    "无法读取根证书",                    // ERR_GET_CA
    "同步目录编号无效",                  // ERR_INVALID_TREE_ID
    "服务器返回错误",                    // ERR_HTTP_RETURN
    "同时查找设备的次数已达上限",        // ERR_DISCOVER_LIMIT
    "设备查找任务不存在",                // ERR_DISCOVER_ID_NOENT
    "下载任务不存在",                    // ERR_DOWNLOAD_ID_NOENT
    "文件不存在",                        // ERR_FILE_NOENT
    "版本不兼容",                        // ERR_VERSION_INCOMPATIBLE
    "路径无效",                          // ERR_INVALID_PATH
    "不是文件夹",                        // ERR_NOT_DIR
    "备份目标已存在",                    // ERR_BACKUP_DST_EXIST
    "备份来源已存在",                    // ERR_BACKUP_SRC_EXIST
    "共享不存在",                        // ERR_SHARESYNC_NOENT
    "共享已断开",                        // ERR_SHARESYNC_DISCONNECT
    "不是同步的创建者",                  // ERR_NOT_SYNC_CREATOR
    "已经是同步的创建者",                // ERR_IS_SYNC_CREATOR
    "同步已有创建者",                    // ERR_SYNC_CREATOR_EXIST
    "有两台主机都自称是这台设备",        // ERR_DEVICE_AMBIGUOUS
    "数据库已损坏",                      // ERR_DATABASE_DAMAGED
    "主数据库已被清空",                  // ERR_MAIN_DATABASE_EMPTIED
    "数据文件夹不可写",                  // ERR_DATA_NOT_WRITABLE
    "这台设备只在为它记录的地址上应答",  // ERR_DEVICE_RECORDED_ELSEWHERE
    "同步目录不在或所在的磁盘没有挂载",  // ERR_FOLDER_NOT_MOUNTED
    "目录正在等待其他设备送回它的记录",  // ERR_TREE_AWAITING_COPY
    "数据文件夹正被另一个 Quorvel 使用",  // ERR_DATA_FOLDER_IN_USE
};
// clang-format on
constexpr int kWordCount = static_cast<int>(std::size(kWords));

}  // namespace

QString QuErrorWords::text(int code) {
  if (code >= 0 && code < kWordCount) return QString::fromUtf8(kWords[code]);
  return QStringLiteral("同步核心出错（错误码 %1：%2）")
      .arg(code)
      .arg(QString::fromUtf8(quorvel_strerror(static_cast<err_t>(code))));
}

QString QuErrorWords::textWithCode(int code) {
  if (code >= 0 && code < kWordCount)
    return QStringLiteral("%1（错误码 %2）").arg(text(code)).arg(code);
  return text(code);
}

QString QuErrorWords::systemError(int error_number) {
  switch (error_number) {
    case EROFS:
      return QStringLiteral("所在的文件系统是只读的");
    case EACCES:
    case EPERM:
      return QStringLiteral("没有权限");
    case EBUSY:
      return QStringLiteral("正被使用（可能是挂载点）");
    case ENOSPC:
      return QStringLiteral("磁盘已满");
    case EIO:
      return QStringLiteral("读写出错");
    case ENOENT:
      return QStringLiteral("不存在");
    case ENOTDIR:
      return QStringLiteral("不是文件夹");
    case ENOTEMPTY:
      return QStringLiteral("文件夹不是空的");
    default:
      return QStringLiteral("系统错误 %1（%2）")
          .arg(error_number)
          .arg(QString::fromUtf8(strerror(error_number)));
  }
}

QString QuErrorWords::folderState(int state) {
  // A read-only mount, a folder of mode 0555 or a file of mode 0: whatever it cannot give or take
  // does not sync until the user lets it.
  if (state == ERR_PERMISSION_DENY) {
    return QStringLiteral(
        "这台设备不能读写同步目录：请检查它所在的磁盘是否只读，以及目录和文件的权限");
  }
  return text(state);
}

QString QuErrorWords::foldersWaitingForDisk(const std::vector<QString>& folders) {
  // Named as the user sees it in the synced folder: its path there, without the leading "/".
  const QString first = folders.empty() ? QString() : folders.front().mid(1);
  if (folders.size() <= 1) {
    return QStringLiteral("文件夹“%1”所在的磁盘没有挂载，其余文件照常同步").arg(first);
  }
  // Both at once: a name holding "%1" is a name, not a place for the count.
  return QStringLiteral("文件夹“%1”等%2个文件夹所在的磁盘没有挂载，其余文件照常同步")
      .arg(first, QString::number(folders.size()));
}

}  // namespace qv::shell

// qvnode: one process is one device, driven only through the core's API. Each line on stdin names
// one operation and its arguments (see node_operations.h); each gets one JSON line on stdout with
// the result and the records it filled. Core events print as JSON lines with their time. The end
// of input (or SIGINT/SIGTERM) runs Shutdown and ends the process.
//
//   qvnode --data DIR [--log FILE] [timer and setting options, see --help]
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/service/i_quorvel_kernel.h"
#include "core/service/kernel_settings.h"
#include "tools/qvnode/node_json.h"
#include "tools/qvnode/node_operations.h"
#include "tools/qvnode/node_output.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

bool ToInt64(const char* text, int64_t low, int64_t high, int64_t* out) {
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// The kernel's in-memory settings that the command line may change.
struct SettingOption {
  const char* flag;
  const char* help;
  std::function<bool(qv::KernelSettings*, const char*)> set;
};

template <typename T>
std::function<bool(qv::KernelSettings*, const char*)> Number(T qv::KernelSettings::*field,
                                                             int64_t low) {
  return [field, low](qv::KernelSettings* s, const char* text) {
    int64_t v;
    if (!ToInt64(text, low, sizeof(T) == 4 ? INT_MAX : INT64_MAX, &v)) return false;
    s->*field = static_cast<T>(v);
    return true;
  };
}

const std::vector<SettingOption>& SettingOptions() {
  static const std::vector<SettingOption> options = {
      {"--device-info-period-ms", "device-information pass period",
       Number(&qv::KernelSettings::device_info_period_ms, 1)},
      {"--refresh-period-ms", "period of the refresh of every local tree",
       Number(&qv::KernelSettings::refresh_period_ms, 1)},
      {"--sync-period-ms", "sync timer period", Number(&qv::KernelSettings::sync_period_ms, 1)},
      {"--ip-check-period-ms", "address check period",
       Number(&qv::KernelSettings::device_ip_check_period_ms, 1)},
      {"--report-period-ms", "usage-report period",
       Number(&qv::KernelSettings::report_period_ms, 1)},
      {"--background-period-ms", "background wake-up period",
       Number(&qv::KernelSettings::background_period_ms, 1)},
      {"--device-info-gate-s", "least time between two device-information passes",
       Number(&qv::KernelSettings::device_info_gate_s, 0)},
      {"--sync-gate-s", "least time between two sync passes",
       Number(&qv::KernelSettings::sync_gate_s, 0)},
      {"--address-expiry-s", "silence after which an address is forgotten",
       Number(&qv::KernelSettings::address_expiry_s, 0)},
      {"--report-host",
       "numeric address that receives the usage report (default: none, "
       "nothing is sent)",
       [](qv::KernelSettings* s, const char* text) {
         s->report_host = text;
         return true;
       }},
      {"--report-timeout-s", "bound of one usage-report post",
       Number(&qv::KernelSettings::report_timeout_s, 0)},
  };
  return options;
}

int Usage(FILE* to) {
  fprintf(to,
          "usage: qvnode --data DIR [--log FILE] [settings]\n"
          "  --data DIR   the device's data folder (created, mode 0700, when missing)\n"
          "  --log FILE   the core's log lines (appended); stderr when not given\n"
          "  --log-max-bytes N   bound of the log file (default 64 MiB); a full file becomes\n"
          "               FILE.1, replacing the older one\n");
  for (const SettingOption& o : SettingOptions()) fprintf(to, "  %s X   %s\n", o.flag, o.help);
  fprintf(to,
          "Each stdin line is one operation of the core's API and its arguments, e.g.\n"
          "  Initialize alice passphrase1\n  Startup 8848\n  CreateSync docs\n"
          "Arguments are separated by blanks; quote them (\"a b\") to hold blanks; a bare - is\n"
          "no value. Operations:\n");
  for (const qv::node::NodeOperation& op : qv::node::NodeOperations()) {
    fprintf(to, "  %s %s\n", op.name, op.params);
  }
  return to == stderr ? 2 : 0;
}

// Reads stdin in whole lines without stdio buffering, so that a signal is noticed between lines
// even while no input comes.
class LineReader {
 public:
  // 1 a line, 0 end of input, -1 stopped by a signal.
  int Next(std::string* line) {
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return 1;
      }
      if (eof_) {
        if (buffer_.empty()) return 0;
        *line = std::move(buffer_);
        buffer_.clear();
        return 1;
      }
      if (g_stop) return -1;
      struct pollfd p = {0, POLLIN, 0};
      int n = poll(&p, 1, 200);
      if (n < 0 && errno != EINTR) return 0;
      if (n <= 0) continue;
      char chunk[65536];
      ssize_t got = read(0, chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: glibc gives each thread that allocates an arena of its own (up to
  // eight per core), and what is freed in one arena serves only the threads of that arena, so
  // every worker kept the high-water mark of its own busiest moment: after a long run about
  // 10 MiB of a node's resident size. Two arenas serve the node's threads as fast.
  mallopt(M_ARENA_MAX, 2);
  std::string data;
  std::string log_path;
  uint64_t log_max_bytes = qv::node::FileLogger::kDefaultMaxBytes;
  qv::KernelSettings settings = qv::GetKernelSettings();
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return Usage(stdout);
    if (i + 1 >= argc) return Usage(stderr);
    const char* value = argv[++i];
    if (flag == "--data") {
      data = value;
      continue;
    }
    if (flag == "--log") {
      log_path = value;
      continue;
    }
    if (flag == "--log-max-bytes") {
      char* end = nullptr;
      errno = 0;
      unsigned long long bound = strtoull(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || bound == 0 || value[0] == '-') {
        fprintf(stderr, "qvnode: bad value %s for %s\n", value, flag.c_str());
        return 2;
      }
      log_max_bytes = bound;
      continue;
    }
    bool known = false;
    for (const SettingOption& o : SettingOptions()) {
      if (flag != o.flag) continue;
      known = true;
      if (!o.set(&settings, value)) {
        fprintf(stderr, "qvnode: bad value %s for %s\n", value, o.flag);
        return 2;
      }
    }
    if (!known) return Usage(stderr);
  }
  if (data.empty()) return Usage(stderr);
  if (mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "qvnode: cannot create %s: %s\n", data.c_str(), strerror(errno));
    return 1;
  }
  char absolute[PATH_MAX];
  if (realpath(data.c_str(), absolute) == nullptr) {
    fprintf(stderr, "qvnode: cannot resolve %s: %s\n", data.c_str(), strerror(errno));
    return 1;
  }
  data = absolute;

  qv::node::FileLogger logger;
  if (!log_path.empty() && !logger.Open(log_path, log_max_bytes)) {
    fprintf(stderr, "qvnode: cannot open log %s: %s\n", log_path.c_str(), strerror(errno));
    return 1;
  }
  qv::LogInitialize(&logger);
  qv::SetKernelSettings(settings);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  qv::IQuorvelKernel* kernel = qv::GetQuorvelKernel("actual");
  qv::node::LinePrinter printer(stdout);
  qv::node::EventPrinter listener(&printer);
  qv::node::NodeContext context{data, &listener};

  LineReader reader;
  std::string line;
  int got;
  while ((got = reader.Next(&line)) > 0) {
    std::string output;
    std::string name;
    if (qv::node::RunLine(kernel, context, line, &output, &name)) printer.Print(output);
  }
  // The end of input, or a signal: the device stops as the API stops it. Shutdown on a core that
  // never started only logs that it was called too early.
  kernel->Shutdown();
  qv::node::JsonWriter w;
  w.BeginObject()
      .Member("time", qv::node::NowText())
      .Member("op", "Shutdown")
      .Member("reason", got == 0 ? "end of input" : "signal")
      .EndObject();
  printer.Print(w.text());
  qv::LogInitialize(nullptr);
  return 0;
}

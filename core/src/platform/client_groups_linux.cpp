#include "bramblecot/platform/client_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <set>
#include <sstream>
#include <vector>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/uuid.hpp"

namespace fs = std::filesystem;

namespace bc::platform {
namespace {

// A small /proc file, read whole; none when it cannot be read.
std::optional<std::string> read_proc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  unsigned long long start = 0;
};

// The fields after the command name, which may itself hold spaces and ")".
std::optional<ProcStat> read_stat(pid_t pid) {
  const auto text = read_proc(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(paren + 1));
  ProcStat st;
  std::string skip;
  fields >> st.state >> skip >> st.pgrp;  // state, ppid, pgrp
  for (int i = 0; i < 16; ++i) fields >> skip;  // session .. nice, num_threads, itrealvalue
  fields >> st.start;
  if (!fields) return std::nullopt;
  return st;
}

std::string boot_id() {
  auto text = read_proc("/proc/sys/kernel/random/boot_id").value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A record is named by its mark (lowercase hex; records of earlier versions
// were named by the client's id, in digits). Anything else, such as the
// temporary file of a record being written, is not one.
bool record_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One client as recorded: the boot it ran in, the host that started it,
// the client itself (its group's leader; 0 while it was being started) and
// its mark.
struct Record {
  std::string boot;
  pid_t owner = 0;
  unsigned long long owner_start = 0;
  pid_t leader = 0;
  unsigned long long leader_start = 0;
  std::string mark;
};

std::optional<Record> parse_record(const std::string& text) {
  std::istringstream in(text);
  Record r;
  in >> r.boot >> r.owner >> r.owner_start >> r.leader >> r.leader_start >> r.mark;
  if (!in || r.owner <= 0 || r.leader < 0 || r.mark.empty()) return std::nullopt;
  return r;
}

// A process that has ended but is not reaped yet (a zombie, or one being
// removed) runs nothing, and its environment can no longer be read.
bool ended(const ProcStat& st) { return st.state == 'Z' || st.state == 'X' || st.state == 'x'; }

// Whether `pid` is the process that started at `start` and has not ended.
bool running_as(pid_t pid, unsigned long long start) {
  const auto st = read_stat(pid);
  return st && st->start == start && !ended(*st);
}

// Calls `each` with every process but this one that has not ended.
template <typename Each>
void for_each_running(Each&& each) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* d = ::readdir(proc)) {
    if (!all_digits(d->d_name)) continue;
    pid_t pid = 0;
    std::from_chars(d->d_name, d->d_name + std::strlen(d->d_name), pid);
    if (pid <= 0 || pid == self) continue;
    const auto st = read_stat(pid);
    if (!st || ended(*st)) continue;
    each(pid, *st);
  }
  ::closedir(proc);
}

// Whether the process's starting environment holds one of `entries`.
bool carries_mark(pid_t pid, const std::vector<std::string>& entries) {
  const auto env = read_proc(fmt::format("/proc/{}/environ", pid));
  if (!env) return false;
  size_t pos = 0;
  while (pos < env->size()) {
    size_t end = env->find('\0', pos);
    if (end == std::string::npos) end = env->size();
    const std::string_view entry(env->data() + pos, end - pos);
    for (const auto& e : entries)
      if (entry == e) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  const auto st = read_stat(pid);
  if (!st) return std::nullopt;
  return st->start;
}

ClientGroups::ClientGroups(fs::path dir) : dir_(std::move(dir)) {}

std::pair<std::string, std::string> ClientGroups::new_mark() { return {kClientMarkVariable, Uuid::v4().simple()}; }

bool ClientGroups::is_record_name(std::string_view name) { return record_name(name); }

void ClientGroups::record(const std::string& mark) { write(mark, 0, 0); }

void ClientGroups::record(const std::string& mark, pid_t leader) {
  const auto leader_start = process_start_time(leader);
  if (!leader_start) throw Error(fmt::format("cannot read the start time of process {}", leader));
  write(mark, leader, *leader_start);
}

void ClientGroups::write(const std::string& mark, pid_t leader, unsigned long long leader_start) {
  const auto own_start = process_start_time(::getpid());
  if (!own_start) throw Error(fmt::format("cannot read the start time of process {}", ::getpid()));
  if (!record_name(mark)) throw Error(fmt::format("not a client mark: {}", mark));
  const fs::path path = dir_ / mark;
  try {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
    // Written whole and renamed into place; nothing to flush: the record
    // matters only while the system that runs the client stays up.
    replace_file(path,
                 fmt::format("{} {} {} {} {} {}\n", boot_id(), ::getpid(), *own_start, leader, leader_start, mark),
                 0600, false);
  } catch (const Error& e) {
    throw e.context(fmt::format("cannot write {}", path.string()));
  }
}

void ClientGroups::forget(const std::string& mark) {
  std::error_code ec;
  fs::remove(dir_ / mark, ec);
}

size_t ClientGroups::end_leftovers() {
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) return 0;
  const std::string boot = boot_id();
  std::vector<Record> left;
  std::vector<fs::path> done;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!record_name(name)) continue;  // a record being written
    const auto text = read_proc(entry.path().string());
    const auto record = text ? parse_record(*text) : std::nullopt;
    if (record && record->boot == boot && running_as(record->owner, record->owner_start)) continue;  // still served
    // From a host that is gone (a killed host whose parent has not reaped
    // it yet is gone too: it runs nothing and serves no client), from an
    // earlier boot (nothing of it runs any more), or unreadable: dropped
    // once handled.
    done.push_back(entry.path());
    if (record && record->boot == boot) left.push_back(*record);
  }

  std::set<std::pair<pid_t, unsigned long long>> killed;
  if (!left.empty()) {
    // A group whose leader is still the recorded process, and carries its
    // mark, is ours whole: what in it cleared its environment goes too. A
    // leader that has ended but is not reaped still holds the group's id,
    // so the group is still the recorded one, but its environment cannot
    // be read: then a process of the group that still runs must carry the
    // mark. A planted or stale record that names someone else's group
    // (same id and start time, no mark) ends nothing.
    for (const auto& r : left) {
      if (r.leader <= 0) continue;
      const auto leader = read_stat(r.leader);
      if (!leader || leader->start != r.leader_start) continue;
      const std::vector<std::string> entry{std::string(kClientMarkVariable) + "=" + r.mark};
      const bool leader_ended = ended(*leader);
      bool marked = !leader_ended && carries_mark(r.leader, entry);
      if (!leader_ended && !marked) continue;
      std::vector<std::pair<pid_t, unsigned long long>> members;
      for_each_running([&](pid_t pid, const ProcStat& st) {
        if (st.pgrp != r.leader) return;
        members.emplace_back(pid, st.start);
        if (!marked) marked = carries_mark(pid, entry);
      });
      if (!marked || ::kill(-r.leader, SIGKILL) != 0) continue;
      killed.insert(members.begin(), members.end());
    }
    // Everything else the clients started carries their mark. A pass
    // repeats while it finds someone, so a process forked during the last
    // one is found by the next.
    std::vector<std::string> entries;
    for (const auto& r : left) entries.push_back(std::string(kClientMarkVariable) + "=" + r.mark);
    for (int pass = 0; pass < 5; ++pass) {
      size_t found = 0;
      for_each_running([&](pid_t pid, const ProcStat& st) {
        if (!carries_mark(pid, entries)) return;
        ::kill(pid, SIGKILL);
        if (killed.emplace(pid, st.start).second) ++found;
      });
      if (found == 0) break;
    }
  }
  for (const auto& path : done) fs::remove(path, ec);
  return killed.size();
}

}  // namespace bc::platform

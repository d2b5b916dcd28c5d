/*
 * Builds the Turkish lines that close a run. Both summaries share times_line, which lists the laps
 * a StageClock has gathered and then its total; the full summary also stats the package file and
 * walks the package tree for an entry count. The lines are returned, not printed, and the total is
 * read while they are built, so the last lap belongs before the call.
 */
#include "report.h"

#include <sys/stat.h>

#include "fs.h"
#include "packed_names.h"

void StageClock::lap(const std::string& name) {
  // One reading ends this lap and starts the next, so no time is lost between laps.
  clock::time_point now = clock::now();
  laps.emplace_back(name, std::chrono::duration<double>(now - last).count());
  last = now;
}

double StageClock::total() const { return std::chrono::duration<double>(clock::now() - start).count(); }

std::string duration_text(double seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) {
    long tenths = static_cast<long>(seconds * 10 + 0.5);
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " sn";
  }
  // Rounded before it is split, so the seconds part stays below 60: 119.6 becomes 120, "2 dk 00
  // sn".
  long s = static_cast<long>(seconds + 0.5);
  std::string sec = std::to_string(s % 60);
  return std::to_string(s / 60) + " dk " + (sec.size() < 2 ? "0" : "") + sec + " sn";
}

size_t package_entries(const std::string& pkg_dir) {
  std::vector<std::string> names;
  list_dir(pkg_dir, &names, nullptr);
  size_t count = 0;
  for (const std::string& top : names) {
    if (!packed_top_name(top)) continue;
    walk_tree(pkg_dir + "/" + top, [&](const std::string&, const struct stat&, const std::string& err) {
      // A path the walk reports with an error is left out of the count.
      if (err.empty()) ++count;
      return true;
    });
  }
  return count;
}

namespace {

std::string times_line(const StageClock& clock) {
  std::string times = "Süreler:";
  for (const auto& [name, secs] : clock.laps) times += " " + name + " " + duration_text(secs) + ";";
  // The total runs from the clock's start to now, so it can exceed the sum of the laps.
  return times + " toplam " + duration_text(clock.total());
}

}  // namespace

std::vector<std::string> closing_summary(const Run& run, const std::string& package_path, const StageClock& clock) {
  std::vector<std::string> out;
  out.push_back("Paket: " + package_path);
  struct stat st;
  // A failed stat shows "?" as the size instead of failing the summary.
  std::string size = ::stat(package_path.c_str(), &st) == 0 ? std::to_string(static_cast<long long>(st.st_size)) : "?";
  out.push_back("Paket boyutu: " + size + " bayt, " + std::to_string(package_entries(run.pkg_dir)) + " girdi");
  if (!run.package_findings)
    out.push_back("Paket denetimi: yapılmadı (RUVD_QA=0)");
  else if (*run.package_findings == 0)
    out.push_back("Paket denetimi: uyarı yok");
  else
    out.push_back("Paket denetimi: " + std::to_string(*run.package_findings) + " uyarı");
  out.push_back(times_line(clock));
  out.push_back("Günlük: " + run.log_path);
  return out;
}

std::vector<std::string> unpack_summary(const Run& run, const std::string& archive, const StageClock& clock) {
  return {"Derleme ağacı hazır: " + archive + (isDir(archive) ? "" : " (bu dizin yok; arsiv ayarına bakın)"),
          times_line(clock), "Günlük: " + run.log_path};
}

// The program's switches are read once, at start, and strictly: a value that
// cannot be used stops the run before anything is touched.
#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

TEST(Switches, RefusedValuesStopBeforeAnyTreeIsTouched) {
  Distro d;
  const std::string recipe = kExamples + "/merhaba#1.0-1";
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  std::vector<Case> cases = {
      {{"RUVD_SANDBOX=yes please"}, "geçersiz ayar: RUVD_SANDBOX=\"yes please\"; kabul edilen: 1/0, yes/no, true/false, on/off, evet/hayır"},
      {{"RUVD_STRICT=2"}, "geçersiz ayar: RUVD_STRICT=\"2\"; kabul edilen: 1/0, yes/no, true/false, on/off, evet/hayır"},
      {{"RUVD_JOBS=abc"}, "geçersiz ayar: RUVD_JOBS=\"abc\"; kabul edilen: 1 ile 128 arası bir tam sayı"},
      {{"RUVD_JOBS=0"}, "geçersiz ayar: RUVD_JOBS=\"0\"; kabul edilen: 1 ile 128 arası bir tam sayı"},
      {{"RUVD_LIBS=foo"}, "geçersiz ayar: RUVD_LIBS=\"foo\"; kabul edilen: elf, objdump"},
      {{"RUVD_EXPAND=bogus"}, "geçersiz ayar: RUVD_EXPAND=\"bogus\"; kabul edilen: fast, each"},
      {{"RUVD_QA=maybe"}, "geçersiz ayar: RUVD_QA=\"maybe\"; kabul edilen: 1/0, yes/no, true/false, on/off, evet/hayır"},
      {{"RUVD_STALL=1m"}, "geçersiz ayar: RUVD_STALL=\"1m\"; kabul edilen: 1 ile 86400 arası bir tam sayı"},
      {{"RUVD_FETCH_JOBS=0"}, "geçersiz ayar: RUVD_FETCH_JOBS=\"0\"; kabul edilen: 1 ile 128 arası bir tam sayı"},
      {{"SOURCE_DATE_EPOCH=yesterday"}, "SOURCE_DATE_EPOCH bir sayı değil: yesterday"},
  };
  // plzip may be installed for the benchmarks; a PATH without it shows the refusal.
  TempDir bin;
  for (const char* tool : {"bash", "tar", "lzip"}) sh("ln -s \"$(command -v " + std::string(tool) + ")\" " + bin / tool);
  cases.push_back({{"RUVD_COMPRESS=plzip", "PATH=" + bin.path},
                   "geçersiz ayar: RUVD_COMPRESS=plzip plzip ister, ama plzip PATH üzerinde bulunamadı"});
  for (const auto& c : cases) {
    ProcResult r = d.ruvd(recipe, "-b", c.env);
    EXPECT_EQ(r.status, 1) << c.env[0] << "\n" << r.out << r.err;
    std::vector<std::string> l = lines_of(r.err);
    ASSERT_EQ(l.size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_search(l[0], kStampLine)) << l[0];
    EXPECT_EQ(l[0].substr(20), c.line);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(path_exists(d.work + "/derleme")) << c.env[0];
    EXPECT_FALSE(path_exists(d.work + "/paket")) << c.env[0];
    EXPECT_FALSE(path_exists(d.work + "/merhaba_1.0-1.log")) << c.env[0];
  }
  // Every bad value is named, the last line being the fatal one.
  ProcResult r = d.ruvd(recipe, "-b", {"RUVD_JOBS=-1", "RUVD_SANDBOX=belki"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> l = lines_of(r.err);
  ASSERT_EQ(l.size(), 2u) << r.err;
  EXPECT_NE(l[0].find("RUVD_SANDBOX=\"belki\""), std::string::npos);
  EXPECT_NE(l[1].find("RUVD_JOBS=\"-1\""), std::string::npos);
}

TEST(Switches, AcceptedFormsAndEmptyValues) {
  Distro d;
  // Empty values are unset (SOURCE_DATE_EPOCH= included); the other forms
  // of on/off are taken.
  ProcResult r = d.ruvd(kExamples + "/merhaba#1.0-1", "-b",
                        {"SOURCE_DATE_EPOCH=", "RUVD_JOBS=", "RUVD_SANDBOX=no", "RUVD_STRICT=Evet", "RUVD_LIBS=elf",
                         "RUVD_EXPAND=fast", "RUVD_COMPRESS=lzip"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(path_exists(d.work + "/merhaba#1.0-1-x86_64.ruv.lz"));
}

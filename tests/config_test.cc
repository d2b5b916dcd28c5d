/*
 * Checks which entries prepare_env puts into env_list, and in what order.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "log.h"
#include "test_util.h"

TEST(Config, EnvironmentEntriesInKeyOrder) {
  ::Run run;
  std::string err;
  ASSERT_TRUE(ini_parse("home = /h\n"
                        "[source_site]\nGNU = https://ftp.gnu.org\n"
                        "[export]\nSRC = /b\nPATH = /opt/x/bin:$PATH\nSRC = /b2\nHOMEDIR = %(home)s/x\n"
                        "CFLAGS = -O2 # tuned\n",
                        IniMode::Config, {}, &run.config, &err))
      << err;
  prepare_env(run);
  // SRC keeps its first place but takes the later value; GNU comes last although its section is
  // read first; $PATH stays unexpanded.
  std::vector<std::string> want = {"SRC=/b2", "PATH=/opt/x/bin:$PATH", "HOMEDIR=/h/x", "CFLAGS=-O2",
                                   "GNU=https://ftp.gnu.org"};
  EXPECT_EQ(run.env_list, env_entries(want));
}

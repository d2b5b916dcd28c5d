#include "settings.h"

#include <gtest/gtest.h>

#include "test_util.h"

TEST(Settings, TemplateContract) {
  EXPECT_EQ(apply_template("", "v"), "");
  EXPECT_EQ(apply_template("make {{.}} install", "-j2"), "make -j2 install");
  // An execution error keeps what was written before it.
  EXPECT_EQ(apply_template("a {{.}} {{.Foo}} b", "v"), "a v ");

  Outcome o = run_stage([&] { apply_template("x {{ .", "v"); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("template: tpl:1: ", 0), 0u);
}

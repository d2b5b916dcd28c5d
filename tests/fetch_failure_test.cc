/*
 * Checks how failed curl and git runs are turned into a Turkish message and a transient flag. Each
 * test walks a table of fixed tool output, so no download is run. Both pass 7 as the last
 * argument, the number of seconds named in the messages about stalls and connection timeouts.
 */
#include "fetch_failure.h"

#include <gtest/gtest.h>

// The exit status alone does not decide: the rows with 22 differ only in the HTTP code printed,
// which separates 404 and 403 from the transient 503 and 429. Status 28 likewise splits into a
// stall and a failed connection by its text. With empty output the status must do, as for 18, and
// 99 is simply quoted by number.
TEST(FetchFailure, CurlFailuresInWords) {
  struct {
    const char* fail;
    const char* output;
    const char* words;
    bool transient;
  } cases[] = {
      {"exit status 22", "curl: (22) The requested URL returned error: 404\n", "bulunamadı (HTTP 404)", false},
      {"exit status 22", "curl: (22) The requested URL returned error: 403\n", "sunucu isteği reddetti (HTTP 403)",
       false},
      {"exit status 22", "curl: (22) The requested URL returned error: 503\n", "sunucu hatası (HTTP 503)", true},
      {"exit status 22", "curl: (22) The requested URL returned error: 429\n",
       "sunucu şimdilik yanıt vermiyor (HTTP 429)", true},
      {"exit status 28", "curl: (28) Operation too slow. Less than 1024 bytes/sec transferred the last 7 seconds\n",
       "7 saniyedir veri gelmiyor", true},
      {"exit status 28", "curl: (28) Connection timed out after 7001 milliseconds\n",
       "sunucuya bağlanılamadı (7 saniyede yanıt yok)", true},
      {"exit status 7", "curl: (7) Failed to connect to 127.0.0.1 port 1: Connection refused\n",
       "sunucuya bağlanılamadı", true},
      {"exit status 6", "curl: (6) Could not resolve host: yok.example\n", "sunucu adı çözülemedi", false},
      {"exit status 56", "curl: (56) Recv failure: Connection reset by peer\n", "bağlantı koptu", true},
      {"exit status 18", "", "bağlantı koptu", true},
      {"exit status 37", "curl: (37) Couldn't open file /yok\n", "bulunamadı", false},
      {"exit status 99", "", "curl hatası 99", false},
      {"signal: killed", "", "indirme durduruldu (signal: killed)", false},
  };
  for (const auto& c : cases) {
    FetchFailure f = curl_failure(c.fail, c.output, 7);
    EXPECT_EQ(f.words, c.words) << c.fail << " " << c.output;
    EXPECT_EQ(f.transient, c.transient) << c.fail << " " << c.output;
  }
}

// The status is 128 for every row, so the output alone must tell the cases apart. Curl's wording
// inside git's output gets the same words as in the curl table, and the last row falls to a
// general, non-transient message.
TEST(FetchFailure, GitFailuresInWords) {
  struct {
    const char* output;
    const char* words;
    bool transient;
  } cases[] = {
      {"fatal: unable to access 'https://yok.example/x.git/': Could not resolve host: yok.example\n",
       "sunucu adı çözülemedi", false},
      {"error: RPC failed; curl 28 Operation too slow. Less than 1024 bytes/sec\n", "7 saniyedir veri gelmiyor", true},
      {"fatal: unable to access 'http://127.0.0.1:1/x/': Failed to connect to 127.0.0.1 port 1\n",
       "sunucuya bağlanılamadı", true},
      {"fatal: unable to access 'http://h/x/': The requested URL returned error: 502\n", "sunucu hatası (HTTP 502)",
       true},
      {"fatal: repository 'http://h/x/' not found\n", "bulunamadı", false},
      {"fatal: '/yok' does not appear to be a git repository\n", "bulunamadı", false},
      {"error: pathspec 'refs/tags/v9^{commit}' did not match any file(s) known to git\n",
       "istenen sürüm (etiket, dal ya da işleme) depoda yok", false},
      {"fatal: something else\n", "git işlemi başarısız oldu", false},
  };
  for (const auto& c : cases) {
    // The stall row's output names no seconds, yet its words say 7, which therefore has to come
    // from this argument.
    FetchFailure f = git_failure("exit status 128", c.output, 7);
    EXPECT_EQ(f.words, c.words) << c.output;
    EXPECT_EQ(f.transient, c.transient) << c.output;
  }
}

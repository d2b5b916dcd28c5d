/*
 * Turns the exit status and printed text of a failed curl or git run into a Turkish phrase and a
 * flag that says whether a retry may help. The exit code is taken first, and a failure text that
 * is no exit status counts as a stopped command, not worth retrying. After that curl is judged
 * mainly by its code and git by what it printed. An HTTP status found in the text is worded the
 * same way for the two.
 */
#include "fetch_failure.h"

#include <stdlib.h>

namespace {

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The HTTP status a failing transfer reported ("... returned error: 503"),
// or 0.
int http_status(std::string_view output) {
  // The last match wins, so after several attempts the status of the latest one counts.
  size_t at = output.rfind("returned error: ");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = output.substr(at + 16);
  int code = 0;
  // At most three digits are read, and a shorter number stays below 100 and comes back as 0, the
  // same as no status.
  for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
  return code >= 100 && code <= 999 ? code : 0;
}

FetchFailure http_failure(int code) {
  std::string c = std::to_string(code);
  if (code == 404 || code == 410) return {"bulunamadı (HTTP " + c + ")", false};
  // 404 and 410 have already returned, so this takes 500 up to the 999 that http_status lets
  // through.
  if (code >= 500) return {"sunucu hatası (HTTP " + c + ")", true};
  if (code == 408 || code == 429) return {"sunucu şimdilik yanıt vermiyor (HTTP " + c + ")", true};
  return {"sunucu isteği reddetti (HTTP " + c + ")", false};
}

std::string no_data(int stall) { return std::to_string(stall) + " saniyedir veri gelmiyor"; }

// "exit status N" as N, or -1 (a signal, a failed wait).
int exit_code(std::string_view fail) {
  constexpr std::string_view prefix = "exit status ";
  if (fail.substr(0, prefix.size()) != prefix) return -1;
  return atoi(std::string(fail.substr(prefix.size())).c_str());
}

}  // namespace

FetchFailure curl_failure(std::string_view fail, std::string_view output, int stall) {
  int code = exit_code(fail);
  switch (code) {
    case -1: return {"indirme durduruldu (" + std::string(fail) + ")", false};
    case 5:
    case 6: return {"sunucu adı çözülemedi", false};
    case 7: return {"sunucuya bağlanılamadı", true};
    case 28:
      // curl uses 28 for a connection that was not made in time as well as for a stalled transfer;
      // only the text tells them apart.
      if (has(output, "Connection timed out") || has(output, "Failed to connect"))
        return {"sunucuya bağlanılamadı (" + std::to_string(stall) + " saniyede yanıt yok)", true};
      return {no_data(stall), true};
    case 22: {
      int http = http_status(output);
      return http ? http_failure(http) : FetchFailure{"sunucu hata bildirdi", false};
    }
    case 37:
    case 78: return {"bulunamadı", false};
    case 18:
    case 52:
    case 55:
    case 56:
    case 92: return {"bağlantı koptu", true};
    case 35:
    case 60: return {"güvenli bağlantı kurulamadı", false};
    case 47: return {"çok fazla yönlendirme", false};
    case 23: return {"dosya yazılamadı", false};
    default: return {"curl hatası " + std::to_string(code), false};
  }
}

FetchFailure git_failure(std::string_view fail, std::string_view output, int stall) {
  if (exit_code(fail) < 0) return {"git durduruldu (" + std::string(fail) + ")", false};
  if (has(output, "Could not resolve host") || has(output, "Could not resolve hostname"))
    return {"sunucu adı çözülemedi", false};
  if (has(output, "Operation too slow") || has(output, "timed out")) return {no_data(stall), true};
  if (has(output, "Connection refused") || has(output, "Failed to connect") || has(output, "Couldn't connect"))
    return {"sunucuya bağlanılamadı", true};
  // Tested before the broken connection phrases because git can print "RPC failed" along with
  // "returned error: 503", and the status says more.
  if (int http = http_status(output)) return http_failure(http);
  if (has(output, "Connection reset") || has(output, "early EOF") || has(output, "RPC failed") ||
      has(output, "transfer closed") || has(output, "the remote end hung up unexpectedly"))
    return {"bağlantı koptu", true};
  if (has(output, "not found") || has(output, "does not appear to be a git repository") ||
      has(output, "does not exist"))
    return {"bulunamadı", false};
  if (has(output, "did not match any") || has(output, "unknown revision") || has(output, "invalid reference") ||
      has(output, "couldn't find remote ref"))
    return {"istenen sürüm (etiket, dal ya da işleme) depoda yok", false};
  return {"git işlemi başarısız oldu", false};
}

// Feeds arbitrary bytes as a request head to the parser and routes every
// complete head with every file present and every cookie live, so only the
// path rules decide. Properties: the parsed views lie inside the input, no
// target ever leaves the web root (resolved component by component, '\'
// counted as a separator as the server counts it), the body verdict reads a
// body only within its target's limit and the budget, and the requests that
// follow one another in the input parse one after another.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http_request.h"
#include "web/http_response.h"

namespace {

constexpr std::string_view kRoot = "/i/httpd/htdocs";

void require(bool condition) {
  if (!condition) std::abort();
}

bool stays_inside(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

bool within(std::string_view view, std::string_view whole) {
  return !view.data() || (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

// The body verdict against the limits, with the budget taken from the
// input's first bytes.
void check_body(const HttpRequestHead& head, std::string_view input) {
  long held = 0;
  for (std::size_t i = 0; i < 3 && i < input.size(); ++i) held = held * 256 + static_cast<unsigned char>(input[i]);
  held = held % (kHttpBodyBudget + 2);
  const long limit = Http_BodyLimit(head);
  require(limit == kHttpFormBodyLimit || limit == kHttpCertificateFormLimit || limit == kHttpBodyLimit);
  const HttpBodyVerdict verdict = Http_BodyVerdict(head, held);
  if (head.content_length <= 0) require(verdict == HttpBodyVerdict::kRead);
  if (verdict == HttpBodyVerdict::kRead && head.content_length > 0)
    require(head.content_length <= limit && head.content_length <= kHttpBodyBudget - held);
  if (verdict == HttpBodyVerdict::kTooLarge) require(head.content_length > limit);
  if (verdict == HttpBodyVerdict::kBusy) require(head.content_length > kHttpBodyBudget - held);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  HttpRequestHead head;
  if (Http_ParseHead(input, head) != HttpHeadResult::kComplete) return 0;
  require(head.header_length <= input.size() && head.header_length <= kHttpHeaderCapacity);
  for (std::string_view v : {head.method, head.target, head.version_text, head.host, head.host_line, head.cookie,
                             head.content_type, head.referer, head.connection})
    require(within(v, input));
  check_body(head, input);
  // The requests after this one, as the server reads them from the same
  // bytes: each head within what is left, each taking its own body.
  std::string_view rest = input;
  for (HttpRequestHead next = head; rest.size() > 0;) {
    const std::size_t used = next.header_length + static_cast<std::size_t>(std::max(next.content_length, 0L));
    if (used >= rest.size()) break;
    rest.remove_prefix(used);
    if (Http_ParseHead(rest, next) != HttpHeadResult::kComplete) break;
    require(next.header_length <= rest.size());
    require(within(next.target, rest));
    check_body(next, rest);
  }

  HttpRouteContext context;
  context.web_root = kRoot;
  context.install_dir_length = 2;
  context.session_from_cookie = [](const char*, int end) { return end ? -1 : 0; };
  context.file_usable = [](const char*) { return true; };
  HttpRoute route = Http_Route(head, context);
  if (route.kind == HttpRouteKind::kFile || route.kind == HttpRouteKind::kForm) {
    require(route.target.compare(0, kRoot.size(), kRoot) == 0);
    require(route.target.size() <= kHttpTargetCapacity);
    require(stays_inside(std::string_view(route.target).substr(kRoot.size())));
  }

  // The HTTPS redirect stays on this server, whatever the Host and target:
  // a plain host, the port, then a path.
  static const std::string kOwn[] = {"own-host", "localhost", "10.0.0.5", "::1"};
  const std::string host = Http_RedirectHost(head.host_line, "own-host", kOwn);
  require(!host.empty() && (host.find_first_of("/\\@?#:% \r\n\t\"'<>") == std::string::npos ||
                            (host.front() == '[' && host.back() == ']')));
  const std::string redirect = Http_HttpsRedirect(host, 443, head.target);
  const std::string location = "\r\nLocation: https://" + host + ":443/";
  const std::size_t at = redirect.find(location);
  require(at != std::string::npos);
  const std::size_t end = redirect.find("\r\n", at + 2);
  require(end + 4 == redirect.size() && redirect.compare(end, 4, "\r\n\r\n") == 0);

  // The path steps alone, on the whole input as a path.
  std::string path(input);
  Http_PercentDecode(path);
  Http_NormalisePath(path);
  require(path.find('\0') == std::string::npos);
  if (Http_PathInsideRoot(path)) require(stays_inside(path));
  return 0;
}

// What the form-handler fuzz targets share: a post body that opens with the
// session's valid form token (URL-encoded or as the first multipart part),
// followed by the fuzzer's bytes, NUL-terminated as the server keeps bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

struct FuzzFormBody {
  std::unique_ptr<char[]> buffer;
  std::size_t size = 0;
};

inline FuzzFormBody Fuzz_TokenBody(const std::string& token, bool multipart, const std::uint8_t* data,
                                   std::size_t size) {
  std::string body = multipart ? "--B\r\nContent-Disposition: form-data; name=\"SYS_UCTOKEN\"\r\n\r\n" + token + "\r\n"
                               : "SYS_UCTOKEN=" + token + "&";
  body.append(reinterpret_cast<const char*>(data), size);
  FuzzFormBody out{std::unique_ptr<char[]>(new char[body.size() + 1]), body.size()};
  std::memcpy(out.buffer.get(), body.data(), body.size());
  out.buffer[body.size()] = '\0';
  return out;
}

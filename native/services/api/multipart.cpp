/*
 * Writes a multipart/form-data body by hand: every text field, then every file part, each opened
 * by a boundary line with names escaped by escapeFormName, and a closing boundary at the end. File
 * bytes are copied from the shared buffer, or Base64 is decoded straight into the body.
 */
#include "services/api/multipart.h"

#include "common/base64.h"
#include "common/text.h"
#include "common/uuid.h"
#include "shell/method_registry.h"

namespace quillan::relay {

namespace {

// Quotes and backslashes are escaped as the form encoding requires; line breaks, which would
// end the part header, are percent-encoded as browsers do.
std::string escapeFormName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

MultipartBody buildMultipart(const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::vector<FilePart>& files) {
  MultipartBody mb;
  mb.boundary = randomHex(30);
  // The reservation is only an estimate: Base64 text of length n decodes to about n/4*3 bytes, so
  // 400 characters count as 300 bytes, plus room for each part's headers.
  std::size_t estimate = 64;
  for (const auto& [k, v] : fields) estimate += k.size() + v.size() + 128;
  for (const auto& f : files) {
    estimate += f.fieldName.size() + f.fileName.size() + (f.bytes ? f.bytes->size() : f.dataBase64.size() / 4 * 3) + 192;
  }
  mb.body.reserve(estimate);
  bool first = true;
  auto beginPart = [&] {
    // Only the first boundary lacks the leading CRLF; every later one also ends the part before
    // it.
    mb.body += first ? "--" : "\r\n--";
    mb.body += mb.boundary;
    mb.body += "\r\n";
    first = false;
  };
  for (const auto& [name, value] : fields) {
    beginPart();
    mb.body += "Content-Disposition: form-data; name=\"" + escapeFormName(name) + "\"\r\n\r\n";
    mb.body += value;
  }
  for (const auto& f : files) {
    beginPart();
    mb.body += "Content-Disposition: form-data; name=\"" + escapeFormName(f.fieldName) + "\"; filename=\"" +
               escapeFormName(f.fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (f.bytes) {
      mb.body += *f.bytes;
      continue;
    }
    // Decoded straight into the body: no second copy of a page-sized file.
    std::string error;
    // A decode error throws partway through the build, so no partial body is ever returned.
    if (!base64DecodeAppend(f.dataBase64, mb.body, &error)) {
      throw NativeError("decode file " + quoteText(f.fieldName) + ": " + error);
    }
  }
  mb.body += "\r\n--" + mb.boundary + "--\r\n";
  return mb;
}

}  // namespace quillan::relay

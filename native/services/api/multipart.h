// The multipart/form-data body of DoMultipart, built in memory.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillan::relay {

struct FilePart {
  std::string fieldName;
  std::string fileName;
  std::string dataBase64;
  // Bytes the host holds (a prepared image, a rendered page): sent as they are, dataBase64 unused.
  // Shared with the byte store, so a release during the upload frees them only afterwards.
  std::shared_ptr<const std::string> bytes;
};

// curl_mime is not used: its boundary and its escaping of quotes in names ("%22") differ from
// the form encoding the service's clients share (backslash escapes, a 60-digit boundary).
struct MultipartBody {
  std::string boundary;  // 60 hexadecimal digits from 30 random bytes
  std::string body;
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};

// Files with `bytes` are sent as they are, the others decoded from Base64. Throws NativeError
// ("decode file %q: ...").
MultipartBody buildMultipart(const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::vector<FilePart>& files);

}  // namespace quillan::relay

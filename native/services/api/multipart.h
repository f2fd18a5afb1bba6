// The multipart/form-data body of DoMultipart, built in memory.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillan::relay {

struct FilePart {
  std::string fieldName;
  std::string fileName;
  std::string dataBase64;
};

// curl_mime is not used: its boundary and its escaping of quotes in names ("%22") differ from
// the form encoding the service's clients share (backslash escapes, a 60-digit boundary).
struct MultipartBody {
  std::string boundary;  // 60 hexadecimal digits from 30 random bytes
  std::string body;
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};

// Throws NativeError ("decode file %q: ...").
MultipartBody buildMultipart(const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::vector<FilePart>& files);

}  // namespace quillan::relay

// Two lookup sets filled once before any service can be called and only read afterwards.
#pragma once

#include <set>
#include <string>

namespace quillan {

// The service's host and its "www." form, lower-case.
const std::set<std::string>& allowedServiceHosts();
// ".jpg", ".jpeg", ".png", ".webp", ".bmp", ".heic", ".heif".
const std::set<std::string>& supportedImageExtensions();

}  // namespace quillan

// Random version-4 UUIDs in their 36-character lowercase hyphenated text form
// (xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx), from the system random source.
#pragma once

#include <string>

namespace ostrel::crypto {

std::string uuid_v4();

}  // namespace ostrel::crypto

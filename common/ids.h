// Random version-4 UUID text from a CSPRNG (OpenSSL), as str(uuid.uuid4()) writes it.
#pragma once

#include <string>

namespace tollmark {

std::string uuid4_text();  // "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower-case

}  // namespace tollmark

# The three values a publisher sets when building the launcher, checked here so that a wrong
# one stops the configuration instead of shipping a launcher that cannot update.

set(DROVASK_DOWNLOAD_URL "https://updates.velmordrovask.ru/game" CACHE STRING
  "Update server base URLs, in order of preference, separated by spaces: https, path /game (plain http only for a loopback host)")
set(DROVASK_BACKEND_URL "https://api.velmordrovask.ru" CACHE STRING
  "Backend API base URL handed to the game: https, scheme and host only")
# Nobody holds the secret half of this default key: a launcher built without the publisher's
# own key accepts no manifest at all.
set(DROVASK_PUBLIC_KEY "b76cc51bd35a0b0870a97a75bf94b886294d4be234f6a41d7e01e505b5445059"
  CACHE STRING "Ed25519 public keys a manifest may be signed with, in order, separated by spaces: 64 hex digits each")

string(REGEX REPLACE "  +" " " _urls "${DROVASK_DOWNLOAD_URL}")
string(STRIP "${_urls}" _urls)
string(REPLACE " " ";" _urls "${_urls}")
if(NOT _urls)
  message(FATAL_ERROR "DROVASK_DOWNLOAD_URL names no update server")
endif()
foreach(_url IN LISTS _urls)
  if(NOT _url MATCHES "^https://[^/?#@]+/game$"
     AND NOT _url MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?/game$")
    message(FATAL_ERROR "Each of DROVASK_DOWNLOAD_URL must be an https URL whose path is /game "
      "(plain http only on a loopback host), not '${_url}'")
  endif()
endforeach()
# What the launcher is built with: one space between the servers.
string(REPLACE ";" " " DROVASK_DOWNLOAD_URLS "${_urls}")

if(NOT DROVASK_BACKEND_URL MATCHES "^https://[^/?#@]+$")
  message(FATAL_ERROR "DROVASK_BACKEND_URL must be https with scheme and host only "
    "(no path, no trailing /), not '${DROVASK_BACKEND_URL}'")
endif()

string(STRIP "${DROVASK_PUBLIC_KEY}" _keys)
string(REGEX REPLACE " +" ";" _keys "${_keys}")
if(NOT _keys)
  message(FATAL_ERROR "DROVASK_PUBLIC_KEY names no key: it must be one key or more, separated by spaces, "
    "each 64 hex digits")
endif()
set(DROVASK_PUBLIC_KEYS "")
foreach(_key IN LISTS _keys)
  string(LENGTH "${_key}" _key_length)
  if(NOT _key MATCHES "^[0-9a-fA-F]+$" OR NOT _key_length EQUAL 64)
    message(FATAL_ERROR "Each key of DROVASK_PUBLIC_KEY must be 64 hex digits, not '${_key}'")
  endif()
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," _bytes "${_key}")
  string(APPEND DROVASK_PUBLIC_KEYS "update::PublicKey{${_bytes}}, ")
endforeach()
string(TOLOWER "${_keys}" _distinct)
list(LENGTH _distinct _key_count)
list(REMOVE_DUPLICATES _distinct)
list(LENGTH _distinct _distinct_count)
if(NOT _key_count EQUAL _distinct_count)
  message(FATAL_ERROR "DROVASK_PUBLIC_KEY names one key twice: each key must be one of its own")
endif()

#pragma once
// APIv1 preferences: the agent's (get_prefs, set_prefs) and one folder's or
// job's (get_folder_prefs, set_folder_prefs). The setters check every value
// they are given before they change anything: a text that is not a value of
// its setting, or a number outside its range, answers kInvalidParameter; a
// change of a read-only value (fixed by the configuration file, the command
// line or the console's policy) answers kRefused with the settings' "is RO"
// log line; either way nothing of the call is applied. The API never sets
// nor clears a read-only mark.
//
// Threads: core thread, as every APIv1 handler.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/SyncApi.h"

namespace SyncApi {

// set_prefs suspends while new rate limits reach the connection pools; the
// reply is get_prefs's, read once they have.
CoTask::EagerTask SetPrefs(const BencodedDict* params, std::string& reply, Error& code,
                           CoUtil::Scheduler& scheduler);
Error GetPrefs(const BencodedDict* params, std::string& reply);
Error GetFolderPrefs(const BencodedDict* params, std::string& reply);
Error SetFolderPrefs(const BencodedDict* params, std::string& reply);

// A language id holds the letters of a language code packed little-endian;
// -1 is no language. The code is read up to the first "."; an empty one
// gives -1.
int32_t LanguageCodeToId(std::string_view code);
// 0 gives "en", a negative id the empty text.
std::string LanguageIdToIso(int32_t id);

}  // namespace SyncApi

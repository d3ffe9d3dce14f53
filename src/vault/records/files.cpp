/*
 * Keeps two kinds of record as JSON text: the backup settings and the unsaved drafts. Each type
 * has one table of its members, which json_record returns and the generic json readers and writers
 * work from, so the keys of a record are set in one place. The backup settings and
 * draft_file_from_json are read strictly, as one whole. load_draft_file takes the forgiving path:
 * it reads the frame of the file first, then each draft alone, and last drops drafts by age.
 */
#include "vault/records/files.hpp"

#include <cstdlib>
#include <utility>

namespace vault::records {

// Built at the first call and kept until the program ends, so callers may hold the reference. dir,
// intervalDays and keep must be in the text even though the struct gives the two numbers defaults.
const json::Record<BackupSettings>& json_record(std::type_identity<BackupSettings>) {
  static const json::Record<BackupSettings> r{"BackupSettings",
                                              {
                                                  json::required("dir", &BackupSettings::dir),
                                                  json::required("intervalDays", &BackupSettings::intervalDays),
                                                  json::required("keep", &BackupSettings::keep),
                                                  json::optional("lastAt", &BackupSettings::lastAt),
                                                  json::optional("lastPath", &BackupSettings::lastPath),
                                                  json::optional("lastError", &BackupSettings::lastError),
                                              }};
  return r;
}

// intervalDays and keep come from the struct's own defaults. Without HOME the folder is relative
// to the working directory; an empty HOME gives a path that starts at the root.
BackupSettings default_backup_settings() {
  BackupSettings s;
  const char* home = std::getenv("HOME");
  s.dir = home ? std::string(home) + "/Documents/Telvar Vault backups" : "Documents/Telvar Vault backups";
  return s;
}

json::Expected<BackupSettings> backup_settings_from_json(std::string_view text) {
  return json::from_text<BackupSettings>(text);
}
std::string write_backup_settings_json(const BackupSettings& s) { return json::to_pretty_text(s); }
json::Value backup_settings_to_value(const BackupSettings& s) { return json::to_value(s); }

const json::Record<SealedDraft>& json_record(std::type_identity<SealedDraft>) {
  static const json::Record<SealedDraft> r{"SealedDraft",
                                           {
                                               json::required("at", &SealedDraft::at),
                                               json::required("sealed", &SealedDraft::sealed),
                                           }};
  return r;
}

const json::Record<DraftFile>& json_record(std::type_identity<DraftFile>) {
  static const json::Record<DraftFile> r{"DraftFile",
                                         {
                                             json::required("v", &DraftFile::v),
                                             json::required("drafts", &DraftFile::drafts),
                                         }};
  return r;
}

json::Expected<DraftFile> draft_file_from_json(std::string_view text) { return json::from_text<DraftFile>(text); }

DraftFile load_draft_file(std::string_view text, std::uint64_t now_ms) {
  // The file is read without its drafts first, then draft by draft: one
  // damaged draft is left out instead of taking the others with it.
  auto doc = json::parse(text);
  // v is set to 0 by hand, since a default DraftFile would say 1 and look like a file that was
  // read.
  if (!doc || !doc->is_object()) return DraftFile{.v = 0, .drafts = {}};
  // Starts as an empty object so the loop below can take an object reference even when "drafts"
  // gave nothing.
  json::Value entries = json::Value::object();
  if (auto it = doc->find("drafts"); it != doc->end() && it->is_object()) {
    // An empty object is left in place of the drafts, so the strict read below judges the rest of
    // the file and no single draft can fail it.
    entries = std::exchange(*it, json::Value::object());
  }
  auto f = json::from_value<DraftFile>(std::move(*doc));
  if (!f) return DraftFile{.v = 0, .drafts = {}};
  for (auto& [key, entry] : entries.get_ref<json::Object&>()) {
    // The keys come from a JSON object and so are distinct; emplace has no earlier draft to keep.
    if (auto draft = json::from_value<SealedDraft>(std::move(entry))) f->drafts.emplace(key, std::move(*draft));
  }
  // The numbers are unsigned, so a clock below the age limit would wrap when subtracted. With
  // now_ms at 604,801,000 the oldest kept time is 1,000: a draft at 999 goes, one at 1,000 stays.
  if (now_ms >= kDraftMaxAgeMs) {
    const std::uint64_t oldest = now_ms - kDraftMaxAgeMs;
    std::erase_if(f->drafts, [&](const auto& d) { return d.second.at < oldest; });
  }
  // The move is written out because *f is not a plain local variable, and returning it as it
  // stands would copy every draft.
  return std::move(*f);
}

std::string write_draft_file_json(const DraftFile& f) { return json::to_text(f); }
std::string sealed_draft_to_json(const SealedDraft& d) { return json::to_text(d); }

}  // namespace vault::records

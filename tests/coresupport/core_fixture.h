#pragma once

// What the core's tests share: the Qt Test suites tst_bookmarks and tst_file_faults,
// the add driver and the append fuzz target; the window suites take the bytes an add
// writes from here too. The last two are plain C++, so this is
// header-only and Qt-free; `common` cannot hold it, since it links the window library.
// The bytes an add should write are spelt out here, not taken from the core, so a
// test holds the core to the file format rather than to itself.

#include "bookmark_file.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

namespace coresupport {

using bookmarks::BackupPolicy;

// The 11 bytes that end the file after every add: "<DL><p>" CR CR LF NUL.
inline constexpr std::string_view kTail{"<DL><p>\r\r\n\0", 11};

// The ADD_DATE of an add at bookmarks::FixedClock's reading, 2000-01-01 00:00:00.
inline constexpr std::int64_t kY2kCount = 946681200;

// An entry line as the file gets it: this start, the URL, then entryEnd.
inline constexpr std::string_view kEntryStart{"    <DT><A HREF=\""};

inline std::string entryEnd(std::string_view description = "d", std::int64_t addDate = kY2kCount)
{
    return "\" ADD_DATE=\"" + std::to_string(addDate) + "\" LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">" +
           std::string(description) + "</A>\r\r\n";
}

// The description goes in as given: an empty one is "(No Description)" only in the core.
inline std::string entry(std::string_view url, std::string_view description = "d",
                         std::int64_t addDate = kY2kCount)
{
    return std::string(kEntryStart) + std::string(url) + entryEnd(description, addDate);
}

// One add of `url` and `description` to the bookmark file at `file` under `policy`.
inline bookmarks::AddRequest request(std::string_view url, std::string_view description,
                                     BackupPolicy policy, std::string_view file)
{
    bookmarks::AddRequest request;
    request.url = url;
    request.description = description;
    request.bookmarksFile = file;
    request.backup = policy;
    return request;
}

// The policy on the add driver's command line: the word the settings file stores.
inline std::string_view policyWord(BackupPolicy policy)
{
    switch (policy) {
    case BackupPolicy::Once:
        return "Once";
    case BackupPolicy::Always:
        return "Always";
    case BackupPolicy::Never:
        break;
    }
    return "Never";
}

inline std::optional<BackupPolicy> policyFromWord(std::string_view word)
{
    for (const BackupPolicy policy :
         {BackupPolicy::Once, BackupPolicy::Always, BackupPolicy::Never})
        if (word == policyWord(policy))
            return policy;
    return std::nullopt;
}

// A fresh folder under `base` for one test, and everything in it removed at the end:
// "profile" for the bookmark file and "work", the working folder, where the backup
// lands. The working folder the test found comes back at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(
        const std::filesystem::path& base = std::filesystem::temp_directory_path())
    {
        std::error_code ec;
        m_previous = std::filesystem::current_path(ec);
        std::string root = (base / "tapstash-core-XXXXXX").string();
        if (ec || ::mkdtemp(root.data()) == nullptr)
            return;
        m_root = root;
        m_valid = std::filesystem::create_directory(profile(), ec) &&
                  std::filesystem::create_directory(work(), ec) && ::chdir(work().c_str()) == 0;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder()
    {
        std::error_code ec;
        if (!m_previous.empty())
            std::filesystem::current_path(m_previous, ec);
        if (!m_root.empty())
            std::filesystem::remove_all(m_root, ec);
    }

    // False when the folders could not be made or entered.
    bool valid() const { return m_valid; }

    const std::string& root() const { return m_root; }
    std::string profile() const { return m_root + "/profile"; }
    std::string work() const { return m_root + "/work"; }
    std::string bookmarkFile() const { return profile() + "/bm.html"; }
    std::string backupFile() const { return work() + "/bookmark.bak"; }

    bookmarks::AddRequest request(std::string_view url, std::string_view description,
                                  BackupPolicy policy = BackupPolicy::Never) const
    {
        return coresupport::request(url, description, policy, bookmarkFile());
    }

private:
    std::filesystem::path m_previous;
    std::string m_root;
    bool m_valid = false;
};

} // namespace coresupport

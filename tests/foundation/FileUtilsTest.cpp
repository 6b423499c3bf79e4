/*
 * Checks the file helpers of Utils on real folders and files: making and vetting folders, listing,
 * removing, reading, writing and splitting paths. The fixture gives each test a temporary folder
 * of its own, points TMPDIR into it and restores the environment afterwards. Two subjects return
 * in several tests: which folders are accepted, judged by owner and mode, and that a symbolic link
 * does not lead the helpers to something outside. Checks that change an owner or act as another
 * user run only as root. The path name test at the end works on plain strings and needs no
 * fixture.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "RecordingLogger.h"
#include "foundation/FileUtils.h"
#include "support/FileContents.h"
#include "support/FileModes.h"
#include "support/PeakMemory.h"
#include "support/ScopedTempDir.h"

namespace {

// A fresh folder under the test temporary folder, removed afterwards; the
// variables tempDirectory() reads point into it.
class FileUtilsTest : public ::testing::Test {
protected:
    // Clears all four variables and then sets only TMPDIR, to a "tmp" folder that is not made
    // here. A test can therefore tell from its absence that nothing fell back to the temporary
    // folder.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        root_ = folder_.path();
        for (const char* name : kTempVariables) {
            const char* value = std::getenv(name);
            if (value != nullptr) {
                // Copied into a string before unsetenv, which may invalidate the pointer getenv
                // returned.
                savedEnvironment_[name] = value;
            }
            ::unsetenv(name);
        }
        ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    }

    void TearDown() override {
        // Everything is unset before the saved values go back, so a variable that was unset before
        // the test ends unset even if the test gave it a value.
        for (const char* name : kTempVariables) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : savedEnvironment_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::unsetenv("ONDRIX_TEST_DIR");
    }

    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // The parent folder must exist already. The temporary stream closes at the end of the
    // statement, so the content can be read as soon as the call returns.
    void writeFile(const std::string& relative, const std::string& content) const {
        std::ofstream(path(relative), std::ios::binary) << content;
    }

    // Uses lstat, so a symbolic link to a folder does not count as one.
    static bool isDirectory(const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // True for a dangling link too, since lstat looks at the name itself and not at its target.
    static bool exists(const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    }

    // Takes a copy to sort, so that a comparison does not depend on the order in which a folder
    // lists its names.
    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }

    // SetUp, TearDown and the temporary folder test all clear this one list. A variable that
    // tempDirectory() reads but that is not listed here would let the caller's environment decide
    // a result.
    static constexpr const char* kTempVariables[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    testsupport::ScopedTempDir folder_;
    std::string root_;
    std::map<std::string, std::string> savedEnvironment_;
};

TEST_F(FileUtilsTest, MakeDirectoriesCreatesEveryLevel) {
    EXPECT_TRUE(Utils::makeDirectories(path("a/b/c")));
    EXPECT_TRUE(isDirectory(path("a/b/c")));
    // A folder that is already there is a success, not an error.
    EXPECT_TRUE(Utils::makeDirectories(path("a/b/c")));
    // A backslash separates levels as '/' does, and a trailing separator is allowed: this makes x,
    // x/y and x/y/z, not one folder with backslashes in its name.
    EXPECT_TRUE(Utils::makeDirectories(path("x\\y\\z/")));
    EXPECT_TRUE(isDirectory(path("x/y/z")));

    writeFile("file", "x");
    // A plain file in the middle of the path cannot become a level.
    EXPECT_FALSE(Utils::makeDirectories(path("file/sub")));
    EXPECT_FALSE(Utils::makeDirectories(""));
}

// What the engine makes under its data folder is its user's alone: folders
// 0700 and files 0600, whatever the umask says (a permissive one would open
// them to others, a strict one would lock the engine out of its own
// sub-folders).
TEST_F(FileUtilsTest, FoldersAndFilesAreMadePrivateWhateverTheUmask) {
    // The masks are octal. 0277 is the strict end: it takes the owner's write bit, so a folder
    // asked for as 0700 would come out as 0500 and an ordinary user could make nothing inside it.
    for (const mode_t mask : {0000, 0022, 0077, 0277}) {
        SCOPED_TRACE(mask);
        // to_string prints the mask in decimal, so 0022 gives "umask-18"; the name only has to
        // differ from round to round.
        const std::string top = path("umask-" + std::to_string(mask));
        {
            // The inner block ends the changed umask before the results are examined.
            const testsupport::ScopedUmask umask(mask);
            ASSERT_TRUE(Utils::makeDirectories(top + "/a/b"));
            std::string ensured = top + "/c";
            Utils::ensureDirectory(ensured, nullptr);
            // Each file is named after its mode, so all four creating modes leave a file of their
            // own to check.
            for (const char* mode : {"wb", "w", "ab", "w+b"}) {
                std::FILE* file = Utils::openFile(top + "/a/b/" + mode, mode);
                ASSERT_NE(file, nullptr) << mode;
                std::fclose(file);
            }
        }
        // Comparing with an empty list, rather than testing a flag, makes a failure print the
        // entries that are too open.
        EXPECT_EQ(testsupport::entriesNotPrivate(top), std::vector<std::string>());
        EXPECT_EQ(testsupport::permissionBits(top), 0700);
        EXPECT_EQ(testsupport::permissionBits(top + "/a/b/wb"), 0600);
    }
}

TEST_F(FileUtilsTest, EnsureDirectoryFromAVariable) {
    // Has to exist before the call, since it is asked afterwards whether making the folder logged
    // anything.
    testsupport::RecordingLogger log;
    ::setenv("ONDRIX_TEST_DIR", path("home").c_str(), 1);
    // The leading '$' names a variable. Its value and the sub-path are joined and written back to
    // `dir`: root_/home and "/data" give root_/home/data.
    std::string dir = "$ONDRIX_TEST_DIR";
    Utils::ensureDirectory(dir, "/data");
    EXPECT_EQ(dir, path("home/data"));
    EXPECT_TRUE(isDirectory(dir));
    EXPECT_TRUE(log.lines().empty());
}

// A folder that cannot be used is refused with the reason, and no other
// folder takes its place (least of all one under the shared temporary
// folder, which another user could have made first): another user's folder
// or one every user may write is not the engine's, whatever path reaches
// it. The configured path itself may be a symbolic link: the folder it
// names is the one checked and used, known by its path without links.
TEST_F(FileUtilsTest, EnsureDirectoryRefusesAFolderItCannotUseAndNeverFallsBack) {
    writeFile("file", "x");
    ASSERT_TRUE(Utils::makeDirectories(path("elsewhere")));
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("link").c_str()), 0);
    ASSERT_TRUE(Utils::makeDirectories(path("open")));
    // makeDirectories gives 0700, so the open folder needs a chmod of its own.
    ASSERT_EQ(::chmod(path("open").c_str(), 0777), 0);
    ASSERT_EQ(::symlink(path("open").c_str(), path("link-to-open").c_str()), 0);
    // The target is not there and must not be made through the link, which is checked at the end.
    ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    ASSERT_TRUE(Utils::makeDirectories(path("theirs")));
    // Only root may give a folder to another user, so the case of a foreign owner runs just for
    // root.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path("theirs").c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string path;
        std::string problem;
    };
    const Case cases[] = {
        {path("file"), "is not a folder"},
        {path("file/sub"), "cannot be made (Not a directory)"},
        {path("open"), "may be written by every user (mode 0777)"},
        {path("link-to-open"), "may be written by every user (mode 0777)"},
        {path("dangling"), "cannot be made (No such file or directory)"},
        {"", "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // ensureDirectory takes the path by reference and may rewrite it, so each case works on a
        // copy.
        std::string dir = c.path;
        const Utils::OwnFolder folder = Utils::ensureDirectory(dir, "/com.example/engine");
        EXPECT_FALSE(folder.ok());
        EXPECT_EQ(folder.problem(), c.problem);
    }
    if (root) {
        std::string dir = path("theirs");
        EXPECT_EQ(Utils::ensureDirectory(dir, nullptr).problem(), "belongs to another user (uid 65534)");
    }
    // The trailing '/' is dropped from `dir`, which keeps the name of the link, while
    // folder.path() gives the folder the link leads to. The sub-path is not added, because neither
    // path starts with '$'.
    for (const char* linked : {"link", "link/"}) {
        std::string dir = path(linked);
        const Utils::OwnFolder folder = Utils::ensureDirectory(dir, "/com.example/engine");
        EXPECT_TRUE(folder.ok()) << linked << ": " << folder.problem();
        EXPECT_EQ(folder.path(), path("elsewhere")) << linked;
        EXPECT_EQ(dir, path("link")) << linked;
    }
    // After all the refusals nothing was made at the dangling link's target, in the temporary
    // folder or inside the linked folder.
    EXPECT_FALSE(exists(path("missing")));
    EXPECT_FALSE(exists(path("tmp")));
    EXPECT_TRUE(Utils::listFiles(path("elsewhere"), nullptr).empty());
    // An empty folder still lists "." and "..".
    EXPECT_EQ(Utils::listDirectories(path("elsewhere")), sorted({".", ".."}));
}

// True when `user` (with `group` as its only group) may pass through every
// folder on the way to `folder`, asked of a child that has become that user.
bool searchableBy(const std::string& folder, uid_t user, gid_t group) {
    // A change of user holds for the whole process, so it is made in a child and the test itself
    // stays root.
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        // The order matters: the extra groups are dropped and the group is set while still root,
        // because seteuid takes away the right to do either. AT_EACCESS makes the check use the
        // effective ids; without it the real ids would count, and those are still root's.
        const bool passes = ::setgroups(0, nullptr) == 0 && ::setegid(group) == 0 && ::seteuid(user) == 0 &&
                            ::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) == 0;
        ::_exit(passes ? 0 : 1);
    }
    int status = 0;
    // Anything but a normal exit with 0 counts as no, including a child ended by a signal.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Who may own a configured folder, seen by a user that is not root: the
// data folder may be root's (a system folder made for the service) but no
// other user's; the timeline root may be another account's when a group of
// this user's may write it, never when only the owner's group may.
TEST_F(FileUtilsTest, AConfiguredFolderMayBelongToRootOrBeSharedThroughAGroup) {
    if (::geteuid() != 0) {
        std::printf("[  SKIPPED ] checking as another user needs root\n");
        return;
    }
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    // The folders are made where the other user can pass: in the test's own
    // folder when every folder above it lets that user through, else in a
    // folder of the test's own under /tmp (a TMPDIR inside a private folder,
    // as `mktemp -d` makes, keeps the other user out of everything below it).
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    std::string base = root_;
    // Declared outside the branch so that the folder outlives the cases below; it stays null when
    // root_ can be reached.
    std::unique_ptr<testsupport::ScopedTempDir> reachable;
    if (!searchableBy(base, kUser, kGroup)) {
        reachable = std::make_unique<testsupport::ScopedTempDir>("/tmp/");
        ASSERT_TRUE(reachable->ok());
        base = reachable->path();
        ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
        // When even /tmp is closed to the user, each case would fail because of the path and not
        // because of the folder, so the test gives up here.
        if (!searchableBy(base, kUser, kGroup)) {
            std::printf("[  SKIPPED ] neither %s nor /tmp may be passed through by user 65534\n", root_.c_str());
            return;
        }
    }
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        // Octal, with the leading digit for the sticky (01777) or set-group-ID bit (02770), which
        // the messages must show too.
        unsigned mode;
        platform::FolderOwners owners;
        std::string problem;  // empty: used
    } cases[] = {
        {"root's data folder", 0, 0, 0755, platform::FolderOwners::kThisUserOrRoot, ""},
        {"another user's data folder", 65533, kGroup, 0770, platform::FolderOwners::kThisUserOrRoot,
         "belongs to another user (uid 65533)"},
        {"root's data folder open to every user", 0, 0, 01777, platform::FolderOwners::kThisUserOrRoot,
         "may be written by every user (mode 1777)"},
        {"an archive shared with the user's group", 65533, kGroup, 02770, platform::FolderOwners::kSharedThroughGroup,
         ""},
        {"an archive only its owner's group may write", 65533, 65533, 02775,
         platform::FolderOwners::kSharedThroughGroup,
         "belongs to another user (uid 65533) and no group of this user may write it (group 65533, mode 2775)"},
        {"an archive the user's group may only read", 65533, kGroup, 02750, platform::FolderOwners::kSharedThroughGroup,
         "belongs to another user (uid 65533) and no group of this user may write it (group 65534, mode 2750)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = base + "/" + c.name;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
        // chmod comes last and is not subject to the umask, so the folder gets exactly the mode of
        // its case; mkdir alone could lose bits.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // The child's memory is its own, so the text of the problem comes back through a pipe.
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(answer[0]);
            // Sent when the change of user fails. An empty text would pass for an accepted folder.
            std::string problem = "could not become user 65534";
            if (::setgroups(0, nullptr) == 0 && ::setegid(kGroup) == 0 && ::seteuid(kUser) == 0) {
                // Runs with the other user's effective ids, so the owner and group are judged from
                // that user's side: group 65534 is its own, 65533 is not.
                problem = Utils::OwnFolder::openConfigured(folder, false, c.owners).problem();
            }
            const ssize_t written = ::write(answer[1], problem.data(), problem.size());
            ::_exit(written == static_cast<ssize_t>(problem.size()) ? 0 : 1);
        }
        ::close(answer[1]);
        std::string problem;
        char buffer[256];
        // read returns 0 only once every write end is closed, so the parent has to close its own
        // copy before this loop or it would wait forever.
        for (ssize_t n; (n = ::read(answer[0], buffer, sizeof(buffer))) > 0;) {
            problem.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(answer[0]);
        int status = 0;
        // Collects the child, so that none is left over between cases; its status tells whether
        // the whole text was written.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(problem, c.problem);
    }
}

// Below an open folder, folders and files are reached without following a
// symbolic link, even one planted after the folder was opened: nothing is
// made or written where a link points.
TEST_F(FileUtilsTest, AnOwnFolderReachesWhatIsBelowItNeverThroughALink) {
    ASSERT_TRUE(Utils::makeDirectories(path("elsewhere")));
    // A known content, so that a write through the planted link would show.
    writeFile("elsewhere/victim", "kept");
    std::string top = path("top");
    const Utils::OwnFolder folder = Utils::ensureDirectory(top, nullptr);
    ASSERT_TRUE(folder.ok()) << folder.problem();
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("top/linked").c_str()), 0);
    ASSERT_EQ(::symlink(path("elsewhere/victim").c_str(), path("top/file.wav").c_str()), 0);
    writeFile("top/plain", "x");

    // The name is new, so the child folder is made, with mode 0700.
    const Utils::OwnFolder made = folder.child("sub", true);
    EXPECT_TRUE(made.ok()) << made.problem();
    EXPECT_EQ(made.path(), path("top/sub"));
    EXPECT_EQ(testsupport::permissionBits(path("top/sub")), 0700);
    const struct {
        const char* name;
        bool create;
        std::string problem;
    } cases[] = {
        {"linked", true, "is a symbolic link"},
        {"plain", true, "is not a folder"},
        {"missing", false, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asking for creation does not change the answer for a name already taken by a link or a
        // file, and without it a missing folder is only reported.
        const Utils::OwnFolder child = folder.child(c.name, c.create);
        EXPECT_FALSE(child.ok());
        // A refused folder still carries the path it was asked for, and children asked of it are
        // refused in turn.
        EXPECT_EQ(child.path(), path("top/") + c.name);
        EXPECT_EQ(child.problem(), c.problem);
        EXPECT_FALSE(child.child("deeper", true).ok());
    }
    // Cleared first, so that ELOOP can only come from this call; it is the error for a symbolic
    // link where none may be followed.
    errno = 0;
    EXPECT_EQ(folder.openFile("file.wav", "wb"), nullptr);
    EXPECT_EQ(errno, ELOOP);
    std::FILE* written = made.openFile("new.pcm", "wb");
    ASSERT_NE(written, nullptr);
    std::fclose(written);
    EXPECT_EQ(testsupport::permissionBits(path("top/sub/new.pcm")), 0600);
    EXPECT_EQ(Utils::readFileToString(path("elsewhere/victim")), "kept");
    // "victim" is still the only file there, so neither link led to a new one.
    EXPECT_EQ(Utils::listFiles(path("elsewhere"), nullptr), std::vector<std::string>{"victim"});
}

TEST_F(FileUtilsTest, EnsureDirectoryWithoutVariableKeepsThePath) {
    std::string dir = path("plain");
    Utils::ensureDirectory(dir, "/sub");
    EXPECT_EQ(dir, path("plain")) << "no sub-path for a path given without '$'";
    EXPECT_TRUE(isDirectory(dir));

    // An unset or empty variable leaves "$NAME" as a relative path.
    char cwd[4096];
    // The working folder belongs to the whole process and is changed below, so it is saved first
    // to be put back.
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    ::setenv("ONDRIX_TEST_DIR", "", 1);
    // The variable is set but empty, so the text is taken as it stands: a folder really named
    // "$ONDRIX_TEST_DIR" is made in the working folder, without the sub-path.
    std::string unset = "$ONDRIX_TEST_DIR";
    Utils::ensureDirectory(unset, "/sub");
    // The answer is kept and checked only after the old working folder is back.
    const bool created = isDirectory(path("$ONDRIX_TEST_DIR"));
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(unset, "$ONDRIX_TEST_DIR");
    EXPECT_TRUE(created);
}

TEST_F(FileUtilsTest, TemporaryFolderFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::string expected;
    };
    // TMP wins over TEMP and TMPDIR, an empty value is passed over like an unset one, and "/tmp"
    // is left when nothing is set. Trailing separators of both kinds are cut, so "/b\\/" gives
    // "/b", but "///" keeps one '/' since it is the root.
    const Case cases[] = {
        {{}, "/tmp"},
        {{{"TMPDIR", "/var/x/"}}, "/var/x"},
        {{{"TMP", "/a"}, {"TEMP", "/b"}, {"TMPDIR", "/c"}}, "/a"},
        {{{"TMP", ""}, {"TEMP", "/b\\/"}}, "/b"},
        {{{"USERPROFILE", "/home/u"}}, "/home/u"},
        {{{"TMPDIR", "///"}}, "/"},
    };
    for (const Case& c : cases) {
        // Without this the variables of one case would still be set in the next.
        for (const char* name : kTempVariables) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : c.variables) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        EXPECT_EQ(Utils::tempDirectory(), c.expected);
    }
}

TEST_F(FileUtilsTest, ListingsSkipSymbolicLinks) {
    ASSERT_TRUE(Utils::makeDirectories(path("d/sub")));
    for (const char* name : {"a.wav", "b.json", "c.JSON", "d.txt", "noext", ".hidden.wav"}) {
        writeFile(std::string("d/") + name, "x");
    }
    ASSERT_EQ(::symlink(path("d/a.wav").c_str(), path("d/link.wav").c_str()), 0);
    ASSERT_EQ(::symlink(path("d/sub").c_str(), path("d/dirlink").c_str()), 0);

    // The list ends at the null pointer. Extensions match by exact case, so c.JSON is left out,
    // and a leading dot does not hide .hidden.wav.
    const char* const media[] = {"wav", "json", nullptr};
    EXPECT_EQ(sorted(Utils::listFiles(path("d"), media)), (std::vector<std::string>{".hidden.wav", "a.wav", "b.json"}));
    // An empty extension picks the names without one, here only "noext".
    const char* const none[] = {"", nullptr};
    EXPECT_EQ(Utils::listFiles(path("d/"), none), std::vector<std::string>{"noext"});
    // A null list means no filter: all six files come back, but still not the links or the
    // sub-folder.
    EXPECT_EQ(sorted(Utils::listFiles(path("d"), nullptr)),
              (std::vector<std::string>{".hidden.wav", "a.wav", "b.json", "c.JSON", "d.txt", "noext"}));
    // "." and ".." are part of the result, so a caller that walks down a tree has to skip them.
    EXPECT_EQ(sorted(Utils::listDirectories(path("d"))), (std::vector<std::string>{".", "..", "sub"}));
    // A missing folder gives an empty list, here even without the two dot entries.
    EXPECT_TRUE(Utils::listFiles(path("missing"), nullptr).empty());
    EXPECT_TRUE(Utils::listDirectories(path("missing")).empty());
}

TEST_F(FileUtilsTest, DirectoryHasNoFiles) {
    ASSERT_TRUE(Utils::makeDirectories(path("only-folders/sub")));
    ASSERT_TRUE(Utils::makeDirectories(path("only-link")));
    writeFile("target", "x");
    ASSERT_EQ(::symlink(path("target").c_str(), path("only-link/l").c_str()), 0);
    ASSERT_TRUE(Utils::makeDirectories(path("with-file")));
    writeFile("with-file/f", "");

    // Sub-folders and links do not count as files, and a missing folder has none either, so true
    // does not mean that the folder exists. An empty file is enough for false.
    EXPECT_TRUE(Utils::directoryHasNoFiles(path("only-folders")));
    EXPECT_TRUE(Utils::directoryHasNoFiles(path("only-link")));
    EXPECT_TRUE(Utils::directoryHasNoFiles(path("missing")));
    EXPECT_FALSE(Utils::directoryHasNoFiles(path("with-file")));
}

TEST_F(FileUtilsTest, RemoveDirectoryTreeCountsFilesAndFolders) {
    ASSERT_TRUE(Utils::makeDirectories(path("t/empty")));
    writeFile("t/1", "x");
    writeFile("t/2", "y");
    // Files and folders count alike, the top one included: 1, 2, empty and t make 4.
    EXPECT_EQ(Utils::removeDirectoryTree(path("t")), 4);
    EXPECT_FALSE(exists(path("t")));

    ASSERT_TRUE(Utils::makeDirectories(path("deep/a/b/c")));
    writeFile("deep/a/b/c/f", "x");
    writeFile("deep/a/g", "x");
    // Two files (f and g) and four folders (c, b, a and deep) make 6; the trailing '/' changes
    // nothing.
    EXPECT_EQ(Utils::removeDirectoryTree(path("deep/")), 6);
    EXPECT_FALSE(exists(path("deep")));

    // A path that is not there gives 1 as well, so the count alone does not prove that something
    // was removed.
    EXPECT_EQ(Utils::removeDirectoryTree(path("missing")), 1);
}

TEST_F(FileUtilsTest, RemoveDirectoryTreeNeverFollowsASymbolicLink) {
    ASSERT_TRUE(Utils::makeDirectories(path("outside/dir")));
    writeFile("outside/file", "keep");
    writeFile("outside/dir/inner", "keep");
    ASSERT_TRUE(Utils::makeDirectories(path("tree/sub")));
    writeFile("tree/sub/own", "x");
    ASSERT_EQ(::symlink(path("outside/file").c_str(), path("tree/file-link").c_str()), 0);
    ASSERT_EQ(::symlink(path("outside/dir").c_str(), path("tree/sub/dir-link").c_str()), 0);

    EXPECT_EQ(Utils::removeDirectoryTree(path("tree")), 5);  // own, two links, sub, tree
    EXPECT_FALSE(exists(path("tree")));
    // The links inside the tree went, but what they point to must still have its content.
    EXPECT_EQ(Utils::readFileToString(path("outside/file")), "keep");
    EXPECT_EQ(Utils::readFileToString(path("outside/dir/inner")), "keep");

    // A link given as the tree itself is left alone, with or without '/'.
    ASSERT_EQ(::symlink(path("outside/dir").c_str(), path("top-link").c_str()), 0);
    EXPECT_EQ(Utils::removeDirectoryTree(path("top-link")), 1);
    // A trailing '/' makes a path lookup go through the link to the folder behind it, so this form
    // needs a check of its own.
    EXPECT_EQ(Utils::removeDirectoryTree(path("top-link/")), 1);
    EXPECT_TRUE(exists(path("top-link")));
    EXPECT_EQ(Utils::readFileToString(path("outside/dir/inner")), "keep");
}

TEST_F(FileUtilsTest, ReadFileToString) {
    writeFile("text", "line 1\nline 2\n");
    writeFile("empty", "");
    // The explicit length stores all five bytes, NUL included. Reading gives "ab": the text ends
    // at the first NUL.
    writeFile("nul", std::string("ab\0cd", 5));
    // Opening a FIFO to read normally blocks until something opens it to write, so a plain open
    // would hang the test here.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(Utils::makeDirectories(path("folder")));

    EXPECT_EQ(Utils::readFileToString(path("text")), "line 1\nline 2\n");
    EXPECT_EQ(Utils::readFileToString(path("empty")), "");
    EXPECT_EQ(Utils::readFileToString(path("nul")), "ab");
    EXPECT_EQ(Utils::readFileToString(path("missing")), "");
    EXPECT_EQ(Utils::readFileToString(path("fifo")), "") << "a FIFO is refused without waiting for a writer";
    EXPECT_EQ(Utils::readFileToString(path("folder")), "");
}

// A bounded read: a file larger than its bound is refused before a byte is
// read, and told apart; one at the bound, or whose text runs over many
// pieces, is read whole; a file whose text ends at a hole (a sparse file of
// 2 GiB that takes no disk) costs its text, not its size.
TEST_F(FileUtilsTest, ReadFileToStringWithinABound) {
    const std::string text(200000, 't');
    writeFile("text", text);
    // A hole reads as zero bytes, so the text stops where the hole starts, and the "end" behind it
    // may not appear in the result.
    ASSERT_TRUE(testsupport::writeSparseFile(path("sparse"), "the text before the hole", 2ull << 30, "end"));
    const struct {
        const char* name;
        std::uint64_t maxBytes;
        std::string read;
        bool tooLarge;
    } cases[] = {
        {"text", text.size(), text, false},
        {"text", text.size() - 1, "", true},
        {"text", 0, "", true},
        {"sparse", 2ull << 30, "the text before the hole", false},
        {"sparse", (2ull << 30) - 1, "", true},
        {"missing", 100, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.maxBytes));
        // Taken before the read, as the base for the peak measured after it.
        const std::uint64_t resident = testsupport::startPeakResident();
        // Starts as the opposite of the expected answer, so a call that leaves the flag untouched
        // fails.
        bool tooLarge = !c.tooLarge;
        const std::string read = Utils::readFileToString(path(c.name), c.maxBytes, &tooLarge);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(tooLarge, c.tooLarge);
        // Room for what the file stores, not for its size, in every build.
        EXPECT_LT(read.capacity(), c.read.size() + (1u << 20));
        // 64 MiB leaves room for the 200000 byte text and for noise, yet is far below the 2 GiB
        // that reading the sparse file in full would take.
        EXPECT_LT(testsupport::peakResidentBytes(), resident + (64u << 20));
    }
}

TEST_F(FileUtilsTest, WriteTextFileReplacesTheContent) {
    // Longer than the second version, so that a write without truncation would leave a visible
    // tail.
    ASSERT_TRUE(Utils::writeTextFile(path("out"), "first version, longer\n"));
    ASSERT_TRUE(Utils::writeTextFile(path("out"), "a\nb\n"));
    EXPECT_EQ(Utils::readFileToString(path("out")), "a\nb\n") << "written unchanged, old content gone";
    // The missing parent folder is not made on the way; the write just fails.
    EXPECT_FALSE(Utils::writeTextFile(path("missing/out"), "x"));
    // Opening /dev/full works, but writes to it fail for lack of space. It does not exist on every
    // system, so it is looked for first.
    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(Utils::writeTextFile("/dev/full", std::string(100000, 'x'))) << "a failed write is reported";
    }
}

TEST_F(FileUtilsTest, OpenAndRemove) {
    std::FILE* file = Utils::openFile(path("f"), "wb");
    ASSERT_NE(file, nullptr);
    // The close-on-exec flag keeps the descriptor from being inherited by a program the process
    // starts.
    EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
    std::fputs("data", file);
    Utils::closeFile(file);
    // Closing a null file must do nothing, and below a null mode must give null.
    Utils::closeFile(nullptr);
    EXPECT_EQ(Utils::openFile(path("missing/f"), "rb"), nullptr);
    EXPECT_EQ(Utils::openFile(path("f"), nullptr), nullptr);

    ASSERT_TRUE(Utils::makeDirectories(path("dir")));
    EXPECT_EQ(Utils::removeFile(path("f")), 0);
    // A second removal reports -1, so a name that is already gone is not taken for a success.
    EXPECT_EQ(Utils::removeFile(path("f")), -1);
    EXPECT_EQ(Utils::removeDirectory(path("dir")), 0);
    EXPECT_EQ(Utils::removeDirectory(path("dir")), -1);
}

TEST(PathNameTest, NameStemAndParent) {
    struct Case {
        const char* path;
        const char* name;
        const char* stem;
        const char* parent;
    };
    // The stem ends at the last dot, so "2024.06.01.wav" keeps "2024.06.01", but a dot at the
    // front does not start an extension. The parent is the last folder's name alone, not its path:
    // "a/b/c.wav" gives "b". After a trailing separator the name is empty, and "a//b//" gives "a"
    // as the parent.
    const Case cases[] = {
        {"rec/2024.06.01.wav", "2024.06.01.wav", "2024.06.01", "rec"},
        {".profile", ".profile", ".profile", ""},
        {"a/b/c.wav", "c.wav", "c", "b"},
        {"c.wav", "c.wav", "c", ""},
        {"a\\b\\c.json", "c.json", "c", "b"},
        {"/root/x", "x", "x", "root"},
        {"a//b//", "", "", "a"},
        {"dir/.hidden", ".hidden", ".hidden", "dir"},
        {"noext", "noext", "noext", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::fileName(c.path), c.name) << c.path;
        EXPECT_EQ(Utils::fileStem(c.path), c.stem) << c.path;
        EXPECT_EQ(Utils::parentDirectoryName(c.path), c.parent) << c.path;
    }
}

}  // namespace

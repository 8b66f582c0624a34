/*
 * Checks the on-disk cache of audio analysis results: when an entry is used, renewed, refused or
 * not written at all. The fixture gives each test a short tone with a fixed modification time in a
 * temporary folder, plus a cache path that does not exist yet. Tests then change the file, its
 * time or the stored record, call meta_for, and judge by the answer and the number of files in the
 * cache. The last two tests cover the batch thread count and the default cache folder.
 */
#include "fixtures.hpp"
#include "kt_samples/meta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace kt_samples {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    // Iterating over a missing folder would throw; here it simply means that nothing was stored.
    if (!fs::exists(dir)) {
        return 0;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        n += e.is_regular_file() ? 1 : 0;
    }
    return n;
}

// Sets access and modification time to a whole second, so a test can rewrite a file and restore
// its time. The assertion leaves only this helper, not the calling test.
void set_mtime(const std::string& path, long seconds) {
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        audio_ = dir_ / "tone.wav";
        // 800 frames at 8000 Hz last 0.1 s, the duration expected in the stored record.
        test::write_float_wav(audio_, 8000, 1, std::vector<float>(800, 0.25F));
        set_mtime(audio_, 1'700'000'000);
        cache_ = dir_.path() / "cache";
    }
    // Computed anew on each call, so it follows the file's present state. The file must exist and
    // have a usable time, as the result is dereferenced unchecked.
    std::string key() const { return *meta_cache_key(audio_); }
    TempDir dir_;
    std::string audio_;
    fs::path cache_;
};

TEST_F(CacheTest, AStoredResultIsAnsweredWithoutDecodingUntilTheFileChanges) {
    const auto first = meta_for(cache_, audio_);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(count_files(cache_), 1u);
    const fs::path stored = cache_file_path(cache_, key());
    // Entries are spread over subfolders named after the first two characters of the key.
    EXPECT_EQ(stored.parent_path().filename(), key().substr(0, 2));
    EXPECT_TRUE(read_all(stored).starts_with(R"({"v":1,"meta":{"Ok":{"durationS":0.1,)"));

    // A later run: same size and time but other bytes. The cache answers; nothing is decoded.
    test::write_float_wav(audio_, 8000, 1, std::vector<float>(800, -0.75F));
    set_mtime(audio_, 1'700'000'000);
    const auto hit = meta_for(cache_, audio_);
    // Equality proves that the cache answered: analysing the new bytes would have given a peak of
    // 0.75, not 0.25.
    EXPECT_EQ(hit, first);

    // A new time is a new version: analysed again, stored beside the first entry.
    set_mtime(audio_, 1'700'000'001);
    const auto miss = meta_for(cache_, audio_);
    ASSERT_TRUE(miss.has_value());
    EXPECT_FLOAT_EQ(miss->peak, 0.75F);
    EXPECT_EQ(count_files(cache_), 2u);
    // The older entry is left in place, so two files exist for the one path.
    EXPECT_TRUE(fs::exists(stored));
}

TEST_F(CacheTest, FoldersAreOwnerOnlyAndNoTemporaryFileIsLeft) {
    ASSERT_TRUE(meta_for(cache_, audio_).has_value());
    const fs::path stored = cache_file_path(cache_, key());
    struct stat st {};
    ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
    // The mask keeps only the permission bits, as st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(stored.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One regular file in the whole tree means that a temporary file was renamed or removed.
    EXPECT_EQ(count_files(cache_), 1u);
}

TEST_F(CacheTest, ALinkPlantedInTheCacheIsNeverFollowed) {
    const std::string k = key();
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(cache_);
    // The link stands where the entry's subfolder would go, so following it would write into
    // elsewhere.
    fs::create_directory_symlink(elsewhere, cache_ / k.substr(0, 2));
    const auto result = meta_for(cache_, audio_);
    ASSERT_TRUE(result.has_value()); // still answered
    // The result was computed but not stored through the link.
    EXPECT_EQ(count_files(elsewhere), 0u);

    // A link in place of the cache file: the rename replaces the link, not its target.
    fs::remove(cache_ / k.substr(0, 2));
    fs::create_directories(cache_ / k.substr(0, 2));
    std::ofstream(elsewhere / "victim") << "keep me";
    fs::create_symlink(elsewhere / "victim", cache_file_path(cache_, k));
    ASSERT_TRUE(meta_for(cache_, audio_).has_value());
    EXPECT_EQ(read_all(elsewhere / "victim"), "keep me");
    // The entry was written as a regular file in the link's place.
    EXPECT_FALSE(fs::is_symlink(cache_file_path(cache_, k)));
}

TEST_F(CacheTest, OnlyTheFilesOwnFailuresAreStored) {
    // Content: a text file is no audio, and stays so until it changes.
    const std::string text = dir_ / "notes.wav";
    std::ofstream(text) << "plain text";
    const auto refused = meta_for(cache_, text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("format non reconnu ("));
    // The refusal itself is stored, so the file need not be examined again while it is unchanged.
    EXPECT_EQ(count_files(cache_), 1u);

    // The system's: a path that cannot be opened as a file says nothing lasting about it.
    const std::string folder = dir_ / "folder.wav";
    fs::create_directory(folder);
    const auto os = meta_for(cache_, folder);
    ASSERT_FALSE(os.has_value());
    EXPECT_EQ(os.error(), "Is a directory (os error 21)");
    // Still the one entry from the text file: the folder's error was not stored, nor is the
    // missing file's below.
    EXPECT_EQ(count_files(cache_), 1u);
    const auto missing = meta_for(cache_, dir_ / "missing.wav");
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(count_files(cache_), 1u);
}

TEST_F(CacheTest, StoredRecordsAreReadStrictly) {
    const fs::path stored = cache_file_path(cache_, key());
    // Replaces the whole record, creating the subfolder because nothing has been stored yet. The
    // stream is a temporary, so the file is closed before the next statement reads it.
    const auto write = [&](const std::string& text) {
        fs::create_directories(stored.parent_path());
        std::ofstream(stored, std::ios::trunc) << text;
    };
    const std::string peaks = R"("peaks":[[-1,2]])";
    struct Case {
        const char* what;
        std::string text;
        // Whether load must return an entry; a stored failure counts as one.
        bool entry;
    };
    // Each refused record has one defect. The numeric ones sit just past a limit: 65536 channels
    // is one more than 16 bits hold, and -129 is one below the signed 8-bit range. The bit depth
    // may be absent or null, but the peak may not be absent, nor the duration null.
    const Case cases[] = {
        {"stored failure", R"({"v":1,"meta":{"Err":"fichier audio vide"}})", true},
        {"no bits",
         R"({"v":1,"meta":{"Ok":{"durationS":2.0,"sampleRate":1,"channels":1,"codec":"x","peak":0.5,)" +
             peaks + "}}}",
         true},
        {"any order, unknown member",
         R"({"x":[1],"meta":{"Ok":{"peak":0.5,"codec":"x","channels":1,"sampleRate":1,"durationS":2,"bits":null,"z":0,)" +
             peaks + "}},\"v\":1}",
         true},
        {"no peak",
         R"({"v":1,"meta":{"Ok":{"durationS":2.0,"sampleRate":1,"channels":1,"codec":"x",)" +
             peaks + "}}}",
         false},
        {"null duration",
         R"({"v":1,"meta":{"Ok":{"durationS":null,"sampleRate":1,"channels":1,"codec":"x","peak":0.5,)" +
             peaks + "}}}",
         false},
        {"channels too big",
         R"({"v":1,"meta":{"Ok":{"durationS":2.0,"sampleRate":1,"channels":65536,"codec":"x","peak":0.5,)" +
             peaks + "}}}",
         false},
        {"peak pair of three",
         R"({"v":1,"meta":{"Ok":{"durationS":2.0,"sampleRate":1,"channels":1,"codec":"x","peak":0.5,"peaks":[[1,2,3]]}}})",
         false},
        {"peak out of range",
         R"({"v":1,"meta":{"Ok":{"durationS":2.0,"sampleRate":1,"channels":1,"codec":"x","peak":0.5,"peaks":[[-129,2]]}}})",
         false},
        {"both Ok and Err", R"({"v":1,"meta":{"Err":"a","Ok":{}}})", false},
        {"other version", R"({"v":2,"meta":{"Err":"fichier audio vide"}})", false},
        {"no v", R"({"meta":{"Err":"fichier audio vide"}})", false},
        {"torn", R"({"v":1,"meta":{"Err":"fich)", false},
    };
    for (const auto& c : cases) {
        write(c.text);
        // The audio file never changes in this loop, so each load looks up the same key.
        EXPECT_EQ(MetaCache::load(cache_, audio_).has_value(), c.entry) << c.what;
    }
    // A stored failure answers without opening the audio file.
    write(R"({"v":1,"meta":{"Err":"fichier audio vide"}})");
    // The tone itself is valid, so this error can come only from the record.
    EXPECT_EQ(meta_for(cache_, audio_).error(), "fichier audio vide");
    // Another version is ignored and rewritten as version 1.
    write(R"({"v":2,"meta":{"Err":"fichier audio vide"}})");
    EXPECT_TRUE(meta_for(cache_, audio_).has_value());
    // The fresh analysis has replaced the unusable record under the same key.
    EXPECT_TRUE(read_all(stored).starts_with(R"({"v":1,"meta":{"Ok":)"));
}

TEST_F(CacheTest, KeysNameOneVersionOfOnePathAsGiven) {
    const std::string k = key();
    // 32 lower-case hexadecimal digits, that is 128 bits.
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    // This file system tells letter case apart: two files, two keys.
    const std::string upper = dir_ / "TONE.wav";
    fs::copy_file(audio_, upper);
    // The copy gets the same time and has the same size, so only the path can make the keys
    // differ.
    set_mtime(upper, 1'700'000'000);
    EXPECT_NE(*meta_cache_key(upper), k);
    // Another spelling of the same file is hashed as given.
    const std::string dotted = (dir_.path() / "." / "tone.wav").string();
    EXPECT_NE(*meta_cache_key(dotted), k);
    // A new size is a new version.
    std::ofstream(audio_, std::ios::app) << "x";
    // Restored after the append, so that the size is the only difference.
    set_mtime(audio_, 1'700'000'000);
    EXPECT_NE(*meta_cache_key(audio_), k);
    // No key for a missing file, or one dated before 1970.
    EXPECT_FALSE(meta_cache_key(dir_ / "missing.wav").has_value());
    set_mtime(audio_, -10);
    EXPECT_FALSE(meta_cache_key(audio_).has_value());
    const auto uncached = meta_for(cache_, audio_);
    EXPECT_TRUE(uncached.has_value());
    // Without a key the file is still analysed, but nothing is stored. The calls above only
    // computed keys.
    EXPECT_EQ(count_files(cache_), 0u);
}

TEST_F(CacheTest, BatchAnswersInRequestOrder) {
    const std::string bad = dir_ / "bad.wav";
    std::ofstream(bad) << "nope";
    // The repeated path and the two failures between its uses show that each answer keeps its
    // request's place, whatever order the work ends in.
    const auto results =
        compute_meta_batch(cache_, {audio_, bad, audio_, dir_ / "missing.wav", audio_});
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 5u);
    EXPECT_TRUE((*results)[0].has_value());
    EXPECT_FALSE((*results)[1].has_value());
    EXPECT_EQ((*results)[2], (*results)[0]);
    EXPECT_EQ((*results)[3].error(), "No such file or directory (os error 2)");
    EXPECT_EQ((*results)[4], (*results)[0]);
    // An empty request succeeds with an empty list; it is not an error.
    EXPECT_TRUE(compute_meta_batch(cache_, {})->empty());
    // Without a cache folder every file is analysed and nothing is written.
    EXPECT_EQ(compute_meta_batch({}, {audio_})->at(0), (*results)[0]);
}

TEST(MetaBatch, ThreadCount) {
    struct Case {
        unsigned cores;
        std::size_t paths;
        unsigned threads;
    };
    // Never more threads than paths, so 3 paths on 16 cores get 3, while 64 paths get 6. No paths
    // still give 1. Zero cores stands for an unknown count, as the standard library may report,
    // and gives 2.
    const Case cases[] = {{16, 64, 6}, {16, 3, 3}, {0, 64, 2}, {4, 0, 1}, {1, 64, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(meta_batch_threads(c.cores, c.paths), c.threads) << c.cores << " " << c.paths;
    }
}

TEST(MetaCacheDir, PerUserCacheFolderWithoutASharedFallback) {
    const char* old_xdg = std::getenv("XDG_CACHE_HOME");
    const char* old_home = std::getenv("HOME");
    // Copied because the pointers from getenv may become invalid once the variables are changed.
    // Afterwards the pointers serve only to tell whether each variable was set.
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
    // These checks do not end the test on failure, so the environment is restored below in any
    // case.
    EXPECT_EQ(default_meta_cache_dir(), fs::path("/x/cache/kestrune/samples"));
    ::setenv("XDG_CACHE_HOME", "relative", 1); // not absolute: ignored, as the XDG rules say
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(default_meta_cache_dir(), fs::path("/home/u/.cache/kestrune/samples"));
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("HOME");
    // With neither variable set there is no cache folder at all, rather than a place shared
    // between users.
    EXPECT_FALSE(default_meta_cache_dir().has_value());
    // A variable that was not set before stays unset, as the calls above left it.
    if (old_xdg) {
        ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
    }
    if (old_home) {
        ::setenv("HOME", saved_home.c_str(), 1);
    }
}

} // namespace
} // namespace kt_samples

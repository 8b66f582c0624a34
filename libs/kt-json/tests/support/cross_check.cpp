/*
 * Has Python and Node parse and re-write a batch of JSON texts, then compares their answers with
 * this library's own parser. reparse puts each text in a numbered file, runs a small script over
 * them and splits its output into lines. cross_check matches line i to text i, demanding exact
 * equality for Python and the looser number comparison for Node. A peer that cannot be used sets
 * the skipped flag instead of counting as a fault.
 */
#include "cross_check.hpp"

#include "kt_json/reader.hpp"
#include "kt_json/record.hpp"
#include "kt_test_support/child.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kt_json::testing {

namespace {

namespace fs = std::filesystem;

// Each peer reads files 0.json .. n-1.json and prints one compact line per file.
constexpr const char* kPython =
    "import json,sys\n"
    "d,n=sys.argv[1],int(sys.argv[2])\n"
    "for i in range(n):\n"
    "  try:\n"
    "    v=json.loads(open(f'{d}/{i}.json',encoding='utf-8').read())\n"
    "    s=json.dumps(v,ensure_ascii=False,separators=(',',':'),allow_nan=False)\n"
    "  except Exception as e:\n"
    "    s='!'+type(e).__name__\n"
    "  sys.stdout.buffer.write(s.encode('utf-8')+b'\\n')\n";

// A refused text is answered with "!" and the error name. That cannot parse as JSON, so
// cross_check reports it as a disagreement while the line count stays right.
constexpr const char* kNode =
    "const fs=require('fs');const [d,n]=process.argv.slice(2);"
    "for(let i=0;i<Number(n);i++){let s;"
    "try{s=JSON.stringify(JSON.parse(fs.readFileSync(d+'/'+i+'.json','utf8')));}"
    "catch(e){s='!'+e.name;}process.stdout.write(s+'\\n');}";

// What the peer printed on stdout; its errors stay on the test's stderr, as a failed peer shows
// itself by printing too few lines.
std::string run(std::vector<std::string> argv) {
    kt_test_support::ChildOptions options;
    options.argv = std::move(argv);
    // A bound only: a peer that hangs fails the check instead of stalling the run.
    auto result = kt_test_support::run_command(std::move(options), std::chrono::minutes(2));
    // A run without a result turns into empty output, thus zero lines, which cross_check reports
    // as a wrong number of answers unless there were no texts.
    return result ? std::move(result->output) : std::string();
}

} // namespace

std::optional<std::vector<std::string>> reparse(Peer peer, const std::vector<std::string>& texts) {
    if (peer == Peer::python && access("/usr/bin/python3", X_OK) != 0) {
        return std::nullopt;
    }
    if (peer == Peer::node && !kt_test_support::on_path("node")) {
        return std::nullopt;
    }
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "kt-json-cross-XXXXXX").string();
    // mkdtemp fills in the X characters in place and returns a pointer into tmpl, so tmpl must
    // stay alive and unchanged while dir is used.
    const char* dir = mkdtemp(tmpl.data());
    if (dir == nullptr) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Binary mode keeps the bytes exactly as given. The stream is a temporary, closed at the
        // end of the statement, so each file is complete before the peer starts.
        std::ofstream(fs::path(dir) / (std::to_string(i) + ".json"), std::ios::binary) << texts[i];
    }
    const fs::path script = fs::path(dir) / (peer == Peer::python ? "peer.py" : "peer.js");
    std::ofstream(script) << (peer == Peer::python ? kPython : kNode);
    const std::string out = run({peer == Peer::python ? "/usr/bin/python3" : "node",
                                 script.string(), dir, std::to_string(texts.size())});
    fs::remove_all(dir, ec);
    std::vector<std::string> lines;
    std::istringstream in(out);
    // The newline ending the last answer adds no empty line: "1\n2\n" gives two lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool loosely_equal(const Value& a, const Value& b) {
    // Numbers must be handled before the kind check, because Node writes 60.0 back as 60, which
    // parses as another kind. As doubles the two are equal.
    if (a.is_number() && b.is_number()) {
        return *read_f64(Found::of(a)) == *read_f64(Found::of(b));
    }
    if (a.kind() != b.kind()) {
        return false;
    }
    if (const Array* x = a.as_array()) {
        // The kinds are known to be equal here, so b holds an array as well and the pointer is not
        // null.
        const Array& y = *b.as_array();
        if (x->size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (!loosely_equal((*x)[i], y[i])) {
                return false;
            }
        }
        return true;
    }
    if (const Object* x = a.as_object()) {
        const Object& y = *b.as_object();
        if (x->size() != y.size()) {
            return false;
        }
        // Walks both objects in step, relying on equal objects iterating in the same key order.
        // The size check above keeps j within y.
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
            if (i->first != j->first || !loosely_equal(i->second, j->second)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// The flag is set as soon as one peer could not be used, while the other is still checked. An
// empty result therefore means full agreement only when skipped is false.
std::vector<std::string> cross_check(const std::vector<std::string>& texts, bool& skipped) {
    std::vector<std::string> faults;
    skipped = false;
    for (Peer peer : {Peer::python, Peer::node}) {
        const char* name = peer == Peer::python ? "python" : "node";
        auto lines = reparse(peer, texts);
        if (!lines) {
            skipped = true;
            continue;
        }
        // Answers are matched to texts by index, so a differing count makes the rest meaningless
        // and could run past the end of lines.
        if (lines->size() != texts.size()) {
            faults.push_back(std::string(name) + ": wrong number of answers");
            continue;
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto ours = parse(texts[i]);
            auto theirs = parse((*lines)[i]);
            // Python's json keeps big integers exact and tells 60 from 60.0, so its answer must
            // match in kind too. A text that either side refuses counts as a disagreement.
            const bool same =
                ours && theirs &&
                (peer == Peer::python ? *ours == *theirs : loosely_equal(*ours, *theirs));
            if (!same) {
                faults.push_back(std::string(name) + " disagrees on " + texts[i] + " -> " +
                                 (*lines)[i]);
            }
        }
    }
    return faults;
}

} // namespace kt_json::testing

// Runs `kestrum --compute-demo-data` as a child process and checks the tree,
// the progress lines and the failures.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/test_support.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// The order counts: the field labels and the expected _meta.json texts below are matched to these
// names by index, and the first design has its own wavelengths.
const std::vector<std::string> kDesigns = {"cooke-triplet", "tessar", "double-gauss",
                                           "petzval", "triplet-telescope", "heliar"};
// Listed in the order the progress lines name them. expected_lines splits the list at index 4,
// wavefront_map.json, so a new name must go in at its proper place.
const std::vector<std::string> kFiles = {
    "trace_prescription.json", "paraxial_analysis.json", "spot_diagram.json",  "ray_fan.json",
    "wavefront_map.json",      "chromatic_aberration.json", "seidel_aberrations.json",
    "distortion_curve.json",   "vignetting_map.json",    "through_focus_mtf.json", "_meta.json"};

Json read_json(const fs::path& path) { return Json::parse(testing::file_bytes(path)); }

// Marks a last line that lacks its line break, so that the comparison fails on it: "a\nb" gives
// "a" and "b<no line break>", while "a\n" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin) + "<no line break>");
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Where the child's standard output goes: a file that is read back, a device whose writes fail for
// lack of space, or a pipe nobody reads.
enum class Stdout { file, dev_full, closed_pipe };

struct ExportRun {
  int exit_status = -1;  // -1: ended by a signal
  int signal = 0;
  // `out` is filled only when standard output went to the file; `err` is read back after each run.
  std::string out, err;
};

// Gives each test its own temporary folder, which holds the captured output as well as the
// exported trees. `run` starts the program and waits for it; the static helpers say what a
// complete export prints and leaves on disk.
class DemoExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "kestrum-demo-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
  }
  void TearDown() override {
    // The error code form keeps a failed clean-up from throwing out of the tear-down.
    std::error_code ignored;
    fs::remove_all(tmp_, ignored);
  }

  // Runs the export from `cwd` (made when missing) with an optional folder.
  ExportRun run(const fs::path& cwd, const std::optional<std::string>& dir, Stdout where = Stdout::file) {
    // The folder must be there before the child changes into it, or the child ends with status 90.
    fs::create_directories(cwd);
    // A second run in the same test uses these files again; the child opens them with O_TRUNC, so
    // no text of the first run is left.
    const fs::path out_file = tmp_ / "stdout.txt", err_file = tmp_ / "stderr.txt";
    int pipe_fds[2] = {-1, -1};
    if (where == Stdout::closed_pipe) {
      EXPECT_EQ(::pipe(pipe_fds), 0);
      ::close(pipe_fds[0]);  // the reader has gone before the first line
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      int out = -1;
      if (where == Stdout::file) out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (where == Stdout::dev_full) out = ::open("/dev/full", O_WRONLY);
      if (where == Stdout::closed_pipe) out = pipe_fds[1];
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Status 90 tells of a failed set-up and 91 of a failed exec, both apart from the 0 and 101
      // the tests expect. _exit leaves without running the test program's own exit handlers in the
      // child.
      if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(90);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      std::vector<std::string> args = {KESTRUM_EXE, "--compute-demo-data"};
      if (dir) args.push_back(*dir);
      // The pointers are gathered after the last argument is added, since a growing vector moves
      // its strings and would leave earlier pointers dangling. execv needs the null pointer at the
      // end.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KESTRUM_EXE, argv.data());
      ::_exit(91);
    }
    if (where == Stdout::closed_pipe) ::close(pipe_fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ExportRun result;
    // Just one of these two holds for a child that has ended, so the other field keeps its
    // default.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (where == Stdout::file) result.out = testing::file_bytes(out_file);
    result.err = testing::file_bytes(err_file);
    return result;
  }

  // Each design gives 18 lines: 4 of banner, 4 files, 3 wavefront fields and 7 more files. Six
  // designs and the 3 closing lines make 111.
  static std::vector<std::string> expected_lines() {
    const std::vector<std::vector<std::string>> field_labels = {
        {"0", "14", "20"}, {"0", "10", "20.5"}, {"0", "10", "14"},
        {"0", "3.5", "7"}, {"0", "0.7", "1"},   {"0", "7", "10"}};
    std::vector<std::string> lines;
    const std::string rule(50, '=');
    for (std::size_t d = 0; d < kDesigns.size(); ++d) {
      lines.insert(lines.end(), {"", rule, "Computing: " + kDesigns[d], rule});
      for (std::size_t f = 0; f < 4; ++f) lines.push_back("  -> " + kFiles[f]);
      // The field lines come before the line of wavefront_map.json, as one file holds the maps of
      // all three fields.
      for (const std::string& label : field_labels[d]) lines.push_back("  wavefront_map field " + label + "\u00B0...");
      for (std::size_t f = 4; f < kFiles.size(); ++f) lines.push_back("  -> " + kFiles[f]);
    }
    lines.insert(lines.end(), {"", "", "All presets computed successfully."});
    return lines;
  }

  // Direct entries only, files and folders alike. A set makes the comparison independent of the
  // order in which the folder lists them.
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  // Exact sets, so a leftover or extra file fails as well as a missing one. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  static void expect_complete_tree(const fs::path& root) {
    ASSERT_EQ(names_in(root), std::set<std::string>(kDesigns.begin(), kDesigns.end()));
    for (const std::string& design : kDesigns) {
      EXPECT_EQ(names_in(root / design), std::set<std::string>(kFiles.begin(), kFiles.end())) << design;
    }
  }

  fs::path tmp_;
};

// A marginal ray from infinity traced by y-nu; index_after[i] is the medium
// behind surface i.
double hand_efl(const Json& surfaces, const std::vector<double>& index_after) {
  // The ray enters parallel to the axis at height 1, so the focal length is -1 divided by its
  // final slope. With one surface of radius 50 from index 1 to 1.5, nu becomes -0.01, u becomes
  // -0.00667 and the result is 150.
  double y = 1.0, nu = 0.0, n = 1.0, u = 0.0;
  // Stops before the last surface, the image plane, which bends nothing.
  for (std::size_t i = 0; i + 1 < surfaces.size(); ++i) {
    const double n2 = index_after[i];
    const Json& r = surfaces[i]["radius"];
    // A null radius is a flat surface: it has no power, so nu stays, though u still changes with
    // the index.
    if (!r.is_null()) nu -= y * (n2 - n) / r.get<double>();
    u = nu / n2;
    n = n2;
    y += u * surfaces[i]["thick"].get<double>();
  }
  return -1.0 / u;
}

// Refractive index from the Sellmeier formula. The wavelength is in micrometres and the c values
// in square micrometres; the first glass below comes to about 1.5168 at 0.5876.
double sellmeier(double b1, double b2, double b3, double c1, double c2, double c3, double um) {
  const double l2 = um * um;
  return std::sqrt(1.0 + b1 * l2 / (l2 - c1) + b2 * l2 / (l2 - c2) + b3 * l2 / (l2 - c3));
}

TEST_F(DemoExport, WritesSixDesignsWithExactProgressLines) {
  // Run away from the source tree: glass names must resolve through the
  // compiled-in catalogue folder, not a relative one.
  const fs::path out = tmp_ / "a" / "b" / "c";
  // The output folder's parents do not exist yet, so the run must create the whole chain.
  const ExportRun result = run(tmp_ / "elsewhere", out.string());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(lines_of(result.out), expected_lines());
  expect_complete_tree(out);

  for (const std::string& design : kDesigns) {
    for (const std::string& file : kFiles) {
      SCOPED_TRACE(design + "/" + file);
      const std::string text = testing::file_bytes(out / design / file);
      // Compact and canonical: parsing and writing again gives the same bytes.
      Json value;
      ASSERT_NO_THROW(value = Json::parse(text));
      EXPECT_EQ(kestrum::write_json(value), text);
      EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    const Json waves = read_json(out / design / "wavefront_map.json");
    // One map for each of the design's three fields.
    ASSERT_TRUE(waves.is_array() && waves.size() == 3) << design;
    for (const Json& wave : waves) EXPECT_TRUE(wave.is_object()) << design;
    const Json focus = read_json(out / design / "through_focus_mtf.json");
    ASSERT_TRUE(focus.contains("defocus_mm")) << design;
    EXPECT_EQ(focus["defocus_mm"].size(), 21u) << design;
  }

  // _meta.json byte for byte, with the F-number the paraxial analysis gave.
  const std::vector<std::string> meta_rest = {
      R"(,"primaryWavelength":1,"wavelengths":[480,550,650]})",
      R"(,"primaryWavelength":1,"wavelengths":[486,588,656]})",
  };
  const std::vector<std::string> meta_fields = {"[0.0,14.0,20.0]", "[0.0,10.0,20.5]", "[0.0,10.0,14.0]",
                                                "[0.0,3.5,7.0]",   "[0.0,0.7,1.0]",   "[0.0,7.0,10.0]"};
  for (std::size_t d = 0; d < kDesigns.size(); ++d) {
    const Json paraxial = read_json(out / kDesigns[d] / "paraxial_analysis.json");
    const std::string meta = testing::file_bytes(out / kDesigns[d] / "_meta.json");
    const Json fno = paraxial.value("fno", Json(nullptr));
    // The figure is read and written again to get the same digits as in the file. A paraxial
    // answer without a numeric F-number must give 8.0 in _meta.json.
    const std::string f_text = fno.is_number() ? kestrum::write_json(Json(fno.get<double>())) : "8.0";
    EXPECT_EQ(meta, R"({"fields":)" + meta_fields[d] + R"(,"fno":)" + f_text + meta_rest[d == 0 ? 0 : 1])
        << kDesigns[d];
  }

  // Cooke triplet at 0.55 um, built-in glasses only.
  const Json cooke = read_json(out / "cooke-triplet" / "paraxial_analysis.json");
  const std::pair<const char*, double> figures[] = {{"efl", 49.99998},          {"bfl", 42.41506},
                                                    {"fno", 4.999998},          {"total_length", 60.17675},
                                                    {"entrance_pupil_diam", 10.0}};
  for (const auto& [key, value] : figures) {
    ASSERT_TRUE(cooke.contains(key) && cooke[key].is_number()) << key;
    // The tolerance is relative: for the focal length 49.99998 it allows about 0.0005 either way.
    EXPECT_NEAR(cooke[key].get<double>(), value, value * 1e-5) << key;
  }

  // triplet-telescope needs SF1 from the catalogue; a glass left unresolved
  // (index 1.0) would change its focal length far beyond the tolerance.
  const double um = 0.5876;
  const double bk7 = sellmeier(1.03961212, 0.231792344, 1.01046945, 0.00600069867, 0.0200179144, 103.560653, um);
  const double sf1 = sellmeier(1.55912923, 0.284246288, 0.968842926, 0.0121481001, 0.0534549042, 112.174809, um);
  // Six glass surfaces in three single lenses, then the flat image plane.
  const Json prescription = Json::parse(R"([
      {"radius":50.098,"thick":4.5},{"radius":-983.42,"thick":0.1},{"radius":56.671,"thick":4.5},
      {"radius":-171.15,"thick":5.571},{"radius":-97.339,"thick":3.5},{"radius":81.454,"thick":75.132},
      {"radius":null,"thick":0.0}])");
  // One index for the medium behind each surface: glass, air, glass, air, glass, air, and air at
  // the image.
  const double efl = hand_efl(prescription, {bk7, 1.0, bk7, 1.0, sf1, 1.0, 1.0});
  const Json telescope = read_json(out / "triplet-telescope" / "paraxial_analysis.json");
  ASSERT_TRUE(telescope["efl"].is_number());
  EXPECT_NEAR(telescope["efl"].get<double>(), efl, std::abs(efl) * 1e-5);

  // The largest field reaches the distortion curve, whose focal length is
  // the paraxial one.
  const std::pair<const char*, double> largest[] = {
      {"cooke-triplet", 20.0}, {"triplet-telescope", 1.0}, {"petzval", 7.0}};
  // These angles are the last entries of the same designs' field lists in _meta.json.
  for (const auto& [design, field] : largest) {
    const Json curve = read_json(out / design / "distortion_curve.json");
    const Json paraxial = read_json(out / design / "paraxial_analysis.json");
    ASSERT_TRUE(curve.contains("field_angles_deg")) << design;
    const Json& angles = curve["field_angles_deg"];
    ASSERT_EQ(angles.size(), 21u) << design;
    EXPECT_EQ(angles.back().get<double>(), field) << design;
    EXPECT_NEAR(curve["efl_mm"].get<double>(), paraxial["efl"].get<double>(), 1e-9) << design;
  }
}

TEST_F(DemoExport, DefaultFolderAndRerunKeepForeignFiles) {
  // Without a folder argument the tree goes to ui/demo-data beside the working folder, so a run
  // from "x" writes into the folder above it.
  const ExportRun first = run(tmp_ / "x", std::nullopt);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const fs::path root = tmp_ / "ui" / "demo-data";
  expect_complete_tree(root);

  // Spoil one file and add a foreign one; the second run restores the first
  // and leaves the second alone.
  const std::string original = testing::file_bytes(root / "tessar" / "_meta.json");
  // Each temporary stream is closed at the end of its statement, so the text is in the file before
  // the second run starts.
  std::ofstream(root / "tessar" / "_meta.json") << "spoiled";
  std::ofstream(root / "tessar" / "notes.txt") << "mine";
  const ExportRun second = run(tmp_ / "x", std::nullopt);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(testing::file_bytes(root / "tessar" / "_meta.json"), original);
  EXPECT_EQ(testing::file_bytes(root / "tessar" / "notes.txt"), "mine");
  // The eleven exported files and the foreign one, with nothing else left behind by the rewrite.
  EXPECT_EQ(names_in(root / "tessar").size(), kFiles.size() + 1);
}

// The banner is printed before the folder is made, so it shows even though the run fails at once.
// The file in the way must keep its content.
TEST_F(DemoExport, OutputPathThatIsAFileStopsAfterTheFirstBanner) {
  const fs::path blocker = tmp_ / "blocker";
  std::ofstream(blocker) << "a file";
  const ExportRun result = run(tmp_, blocker.string());
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.err.rfind("create output dir: ", 0), 0u) << result.err;
  const std::string rule(50, '=');
  EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{"", rule, "Computing: cooke-triplet", rule}));
  EXPECT_EQ(testing::file_bytes(blocker), "a file");
}

TEST_F(DemoExport, FolderWhereAFileBelongsStopsTheRun) {
  const fs::path out = tmp_ / "out";
  // A folder takes the name of the first file to be written, so opening that file fails with error
  // 21, EISDIR.
  fs::create_directories(out / "cooke-triplet" / "trace_prescription.json");
  const ExportRun result = run(tmp_, out.string());
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_NE(result.err.find("trace_prescription.json"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Is a directory (os error 21)"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("All presets computed successfully."), std::string::npos);
  // The run stops at the first failure: no later file of the design may appear, nor any leftover
  // beside the folder.
  EXPECT_EQ(names_in(out / "cooke-triplet"), std::set<std::string>{"trace_prescription.json"});
}

TEST_F(DemoExport, UnwritableStandardOutputEndsWithStatus101) {
  const ExportRun full = run(tmp_, (tmp_ / "full").string(), Stdout::dev_full);
  EXPECT_EQ(full.signal, 0);
  EXPECT_EQ(full.exit_status, 101);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

  const ExportRun piped = run(tmp_, (tmp_ / "piped").string(), Stdout::closed_pipe);
  // A write to a pipe without a reader raises SIGPIPE, which by default kills the process. The
  // program must instead see the failed write and end by itself, so no signal may show here.
  EXPECT_EQ(piped.signal, 0) << "ended by signal " << piped.signal;
  EXPECT_EQ(piped.exit_status, 101);
  EXPECT_NE(piped.err.find("Broken pipe"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace kestrum

// The include graph between the source directories points one way: the
// entry on the families, the families on the shared rules and the run's
// settings, all of them on the machine interface; a backend never includes the
// system, and the simulated PC includes nothing of it but the image builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnex::test {
namespace {

namespace fs = std::filesystem;

// What each directory under src/ may include besides itself. The entry sits
// on top: nothing but the capture tool, itself an entry, includes it.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"capture", {"front", "settings", "ati", "nv", "image", "flash", "files", "platform", "platform/linux", "sim"}},
    {"front", {"settings", "ati", "nv", "image", "flash", "files", "platform"}},
    {"ati", {"settings", "image", "flash", "files", "platform"}},
    {"nv", {"settings", "image", "flash", "files", "platform"}},
    {"settings", {"image", "files", "platform"}},
    {"image", {"platform"}},
    {"flash", {"platform"}},
    // output files and the escaper of outside text: below everything, the
    // simulated PC's machine-file errors and the simulator's lines use the
    // escaper too
    {"files", {}},
    {"platform", {}},
    {"platform/sim", {"platform", "sim", "files"}},
    {"platform/linux", {"platform"}},
    {"sim", {"romimage", "files"}},
    {"romimage", {}},
};

// The node of a path relative to src/: its directory.
std::string node_of(const std::string& path) { return fs::path(path).parent_path().generic_string(); }

// The path of a line `#include "dir/..."`, or empty for any other line.
std::string included_path(const std::string& line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return "";
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || line[i] != '"') return "";
  const std::size_t close = line.find('"', i + 1);
  if (close == std::string::npos) return "";
  const std::string path = line.substr(i + 1, close - i - 1);
  return path.find('/') == std::string::npos ? "" : path;
}

struct Edge {
  std::string file;      // relative to src/
  std::string included;  // as written
};

// Every #include "dir/..." under src/, by the edge between nodes it makes.
std::map<std::pair<std::string, std::string>, std::vector<Edge>> include_edges() {
  const fs::path src = fs::path(TARNEX_SOURCE_DIR) / "src";
  std::map<std::pair<std::string, std::string>, std::vector<Edge>> edges;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const std::string included = included_path(line);
      if (included.empty()) continue;
      const std::string from = node_of(file), to = node_of(included);
      if (from != to) edges[{from, to}].push_back({file, included});
    }
  }
  return edges;
}

TEST(IncludeGraph, EveryIncludePointsDown) {
  const auto edges = include_edges();
  ASSERT_FALSE(edges.empty()) << "no includes found under " << TARNEX_SOURCE_DIR << "/src";
  for (const auto& [nodes, sites] : edges) {
    const auto& [from, to] = nodes;
    const auto allowed = kMayInclude.find(from);
    ASSERT_NE(allowed, kMayInclude.end()) << "src/" << sites.front().file << ": directory " << from
                                          << " has no place in the layering yet";
    for (const Edge& e : sites)
      EXPECT_TRUE(allowed->second.count(to)) << "src/" << e.file << " includes \"" << e.included << "\": " << from
                                             << " may not include " << to;
  }
}

TEST(IncludeGraph, NoCycleBetweenDirectories) {
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& [nodes, sites] : include_edges()) graph[nodes.first].insert(nodes.second);
  // depth-first: a node met again while it is still on the path closes a cycle
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    for (const std::string& next : graph[node]) {
      if (state[next] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) cycle += *it + " -> ";
        ADD_FAILURE() << "include cycle: " << cycle << next;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[node] = 2;
  };
  for (const auto& [node, targets] : graph)
    if (state[node] == 0) visit(node);
}

}  // namespace
}  // namespace tarnex::test

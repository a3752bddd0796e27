/*
 * Turns a campaign's outcome into its output files and puts the outcomes of separate shards back
 * into one. writeOutputs() makes the folder, then renders the JUnit text and the HTML page in
 * memory and hands each text to writeFile(). merge() reads back two of those files, gold.json and
 * cases.jsonl, from each shard's folder, and its result can go to writeOutputs() again. The
 * renderers rely on the order of the cases they are given, which merge() restores by sorting on
 * the id. What fails here is reported by throwing ReportError.
 */
#include "campaign/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace sim::campaign {

namespace {

// Heat map geometry: one column of cells a bus step, a row a fault kind;
// cases of one kind at one step stack.
constexpr int kCellWidth = 3;
// The step from one stacked cell to the next. kStyle draws a cell 3px by 7px, so rows keep a gap
// of one pixel while neighbouring columns touch. The sizes in kStyle are written out separately
// and have to be changed along with these two constants.
constexpr int kCellHeight = 8;

// Escapes text for element content and for attribute values in double quotes. The single quote
// passes unchanged, so an attribute built with this must not be delimited by one. Bytes from 0x80
// up pass through as they are, which is why the test casts to unsigned char: as a signed char they
// would compare below 0x20 and be dropped.
std::string xml(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control bytes have no place in XML 1.0; the console is escaped
        // already, so this only guards the rest.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') {
          out += c;
        }
    }
  }
  return out;
}

// Whole or not at all: through a temporary file beside it, created afresh
// under a name no other run uses (never one already there, such as a link a
// run killed while writing left, or another campaign's writing into the
// same folder at once), and a rename.
void writeFile(const std::filesystem::path &path, const std::string &text) {
  std::string temp;
  int fd = -1;
  // A name already taken moves on to the next number; any other error ends the attempt at once.
  // Numbers 0 to 100 may each be found taken, and a failure at 101 throws, so the loop cannot go
  // on for ever.
  for (unsigned n = 0; fd < 0; ++n) {
    temp = fmt::format("{}.partial-{}-{}", path.string(), getpid(), n);
    // O_EXCL makes open() fail on an existing name, even a symbolic link, instead of following or
    // truncating it. The process id keeps processes running at the same time apart.
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || n > 100)) {
      throw ReportError(fmt::format("{}: cannot write: {}", temp, std::strerror(errno)));
    }
  }
  std::size_t at = 0;
  int error = 0;
  // write() may take fewer bytes than offered, so the loop goes on from what was accepted. An
  // interrupted call is tried again. Empty text skips the loop and still yields an empty file.
  while (at < text.size() && error == 0) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  // Some file systems report a failed write as late as close(), so its result counts too. An error
  // from the loop is kept, being the earlier one.
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  // Renaming comes last, once the whole text has been accepted and the descriptor closed, so
  // readers of the path see either the old content or the complete new one. The temporary file
  // lies in the same folder, as rename() does not work across file systems.
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  // The cause was saved in `error` beforehand, since unlink() may overwrite errno.
  if (error != 0) {
    unlink(temp.c_str());
    throw ReportError(fmt::format("{}: cannot write: {}", path.string(), std::strerror(error)));
  }
}

// Reads the bytes unchanged. An empty file gives an empty string and no error: merge() then
// rejects an empty gold.json when parsing it, but takes an empty cases.jsonl as a shard without
// cases.
std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ReportError(fmt::format("{}: cannot read: {}", path.string(), std::strerror(errno)));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Goes over the cases twice, because the opening tags carry the test and failure counts and so
// have to be known before the elements inside. `order` keeps the kinds as they first appear; the
// map alone would sort them by name.
std::string junit(const Outcome &o, const std::set<std::string> &failOn) {
  std::map<std::string, std::vector<const nlohmann::json *>> byKind;
  std::vector<std::string> order;
  std::size_t failures = 0;
  for (const nlohmann::json &c : o.cases) {
    const std::string kind = c["kind"];
    if (byKind.count(kind) == 0) {
      order.push_back(kind);
    }
    byKind[kind].push_back(&c);
    // count() on a set is 0 or 1, so this adds one for a case whose class is in failOn.
    failures += failOn.count(c["class"].get<std::string>());
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<testsuites name=\"fault campaign\" tests=\"{}\" failures=\"{}\">\n", o.cases.size(), failures);
  for (const std::string &kind : order) {
    const auto &cases = byKind[kind];
    std::size_t kindFailures = 0;
    for (const nlohmann::json *c : cases) {
      kindFailures += failOn.count((*c)["class"].get<std::string>());
    }
    out +=
        fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\">\n", xml(kind), cases.size(), kindFailures);
    for (const nlohmann::json *c : cases) {
      const std::string cls = (*c)["class"];
      // The tag is left open here; both branches below start with the closing bracket.
      out += fmt::format("    <testcase classname=\"campaign.{}\" name=\"{} {}\"", xml(kind),
                         (*c)["id"].get<std::uint64_t>(), xml((*c)["fault"].get<std::string>()));
      std::string differed;
      for (const auto &d : (*c)["differed"]) {
        differed += (differed.empty() ? "" : "; ") + d.get<std::string>();
      }
      // The differences follow after a semicolon, or nothing does if there are none: entries a and
      // b make the text end in "s; a; b".
      const std::string summary =
          fmt::format("{}: stopped {} at {} s{}{}", cls, (*c)["stop"].get<std::string>(),
                      (*c)["virtual_time"].get<std::string>(), differed.empty() ? "" : "; ", differed);
      if (failOn.count(cls) != 0) {
        out += fmt::format(">\n      <failure type=\"{}\" message=\"{}\"/>\n    </testcase>\n", xml(cls), xml(summary));
      } else {
        out += fmt::format(">\n      <system-out>{}</system-out>\n    </testcase>\n", xml(summary));
      }
    }
    out += "  </testsuite>\n";
  }
  out += "</testsuites>\n";
  return out;
}

// The page's style and script, inline: the report is one file that opens
// anywhere, fetching nothing.
const char *const kStyle = R"(
body { font: 14px sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 20px; }
table#totals { border-collapse: collapse; margin-bottom: 1em; }
#totals td, #totals th { border: 1px solid #bbb; padding: 2px 10px; text-align: left; }
.kind { display: flex; align-items: flex-start; margin: 2px 0; }
.kind .label { width: 190px; flex: none; font-family: monospace; font-size: 12px; }
.strip { position: relative; flex: none; background: #f4f4f4; min-height: 8px; }
.cell { position: absolute; width: 3px; height: 7px; cursor: pointer; }
.cell.open { outline: 2px solid #000; z-index: 1; }
.c-masked { background: #9c9; } .c-detected { background: #58c; } .c-prefix { background: #aaa; }
.c-misuse { background: #c8c; } .c-torn { background: #e90; } .c-hang { background: #fb0; }
.c-crash { background: #b22; } .c-silent { background: #f0f; }
#heat { overflow-x: auto; padding-bottom: 6px; }
#detail { border-top: 1px solid #888; margin-top: 1em; }
pre { background: #f7f7f7; padding: 6px; white-space: pre-wrap; max-height: 24em; overflow-y: auto; }
pre .tail { background: #fde; }
svg text { font: 11px monospace; }
)";

// Reads the records from the campaign-data element and indexes them by id; a click on a cell, or
// "case=12" in the address's hash, opens that case. Record texts are set through textContent or
// text nodes, so markup in them is shown and not interpreted. wave() scales edge times, relative
// to from_ns, to 1000 pixels after a 90 pixel margin: with a span of 2000 ns an edge at 500 lands
// at x = 340. A span of zero is raised to 1 to avoid dividing by it. The raw string ends at the
// first closing parenthesis followed by a double quote, so the script must not contain that pair.
const char *const kScript = R"(
(function () {
  var data = JSON.parse(document.getElementById('campaign-data').textContent);
  var gold = data.gold, cases = {};
  data.cases.forEach(function (c) { cases[c.id] = c; });
  var detail = document.getElementById('detail');
  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function wave(w) {
    var ns = 'http://www.w3.org/2000/svg', width = 1000, row = 22, left = 90;
    var span = Math.max(1, w.to_ns - w.from_ns);
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('width', left + width + 10);
    svg.setAttribute('height', row * w.lines.length + 24);
    w.lines.forEach(function (line, i) {
      var y0 = i * row + 18, hi = y0 - 12, lo = y0;
      var t = document.createElementNS(ns, 'text');
      t.setAttribute('x', 0); t.setAttribute('y', y0); t.textContent = line.name;
      svg.appendChild(t);
      var level = line.start, x = left, pts = [];
      pts.push(x + ',' + (level ? hi : lo));
      line.edges.forEach(function (e) {
        var xe = left + e[0] / span * width;
        pts.push(xe + ',' + (level ? hi : lo));
        level = e[1];
        pts.push(xe + ',' + (level ? hi : lo));
      });
      pts.push((left + width) + ',' + (level ? hi : lo));
      var p = document.createElementNS(ns, 'polyline');
      p.setAttribute('points', pts.join(' '));
      p.setAttribute('fill', 'none'); p.setAttribute('stroke', '#036');
      p.setAttribute('data-line', line.name);
      svg.appendChild(p);
    });
    var label = document.createElementNS(ns, 'text');
    label.setAttribute('x', left); label.setAttribute('y', row * w.lines.length + 20);
    label.textContent = (w.from_ns / 1e9).toFixed(6) + ' s to ' + (w.to_ns / 1e9).toFixed(6) + ' s';
    svg.appendChild(label);
    return svg;
  }
  function open(id) {
    var c = cases[id];
    if (!c) return;
    var old = document.querySelector('.cell.open');
    if (old) old.classList.remove('open');
    var cell = document.querySelector('.cell[data-case="' + id + '"]');
    if (cell) cell.classList.add('open');
    detail.innerHTML = '';
    detail.hidden = false;
    detail.setAttribute('data-open', id);
    detail.appendChild(el('h2', {}, 'Case ' + c.id + ': ' + c.fault + ' (' + c['class'] + ')'));
    detail.appendChild(el('p', {}, 'Stopped: ' + c.stop + ' at ' + c.where + ', virtual time ' + c.virtual_time +
        ' s, ' + c.instructions + ' instructions, ' + c.diagnostics + ' diagnostics; bus step ' + c.step +
        (c.prefix_writes !== undefined ? '; the EEPROM holds the first ' + c.prefix_writes + ' writes' : '') +
        '. Again by hand: boardsim --fault ' + c.fault + ' IMAGE'));
    var ul = el('ul', {class: 'differed'});
    (c.differed.length ? c.differed : ['nothing: the same as the gold run']).forEach(function (d) {
      ul.appendChild(el('li', {}, d));
    });
    detail.appendChild(ul);
    detail.appendChild(el('h3', {}, 'Console (what differs from the gold run highlighted)'));
    var pre = el('pre', {class: 'console'});
    pre.appendChild(document.createTextNode(gold.console.substring(0, c.console_same)));
    pre.appendChild(el('span', {class: 'tail'}, c.console_tail));
    detail.appendChild(pre);
    detail.appendChild(el('h3', {}, 'Bus trace around the fault'));
    detail.appendChild(el('pre', {class: 'trace'}, c.trace.join('\n')));
    detail.appendChild(el('h3', {}, 'Waveform around the fault'));
    detail.appendChild(wave(c.wave));
  }
  document.getElementById('heat').addEventListener('click', function (e) {
    var id = e.target.getAttribute('data-case');
    if (id !== null) { open(Number(id)); location.hash = 'case=' + id; }
  });
  var m = /case=(\d+)/.exec(location.hash);
  if (m) open(Number(m[1]));
  document.body.setAttribute('data-ready', '1');
})();
)";

// Builds the page from the same records that go to the other files. The ids, class names and data
// attributes written here are what kStyle and kScript look up, so a rename has to be made on both
// sides.
std::string html(const Outcome &o) {
  const nlohmann::json g = nlohmann::json::parse(o.gold);
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Fault campaign</title>";
  // The style goes in as an argument, not as part of the format string, so its braces need no
  // doubling. The same holds for kScript below.
  out += fmt::format("<style>{}</style></head>\n<body>\n<h1>Fault campaign</h1>\n", kStyle);
  out += fmt::format(
      "<p id=\"gold\">Gold run: {} at {} s, {} instructions, {} bus events, {} write cycles. {} cases (time limit {} "
      "s).</p>\n",
      xml(g["stop"].get<std::string>()), xml(g["virtual_time"].get<std::string>()),
      g["instructions"].get<std::uint64_t>(), g["bus_events"].get<std::uint64_t>(),
      g["write_cycles"].get<std::uint64_t>(), o.cases.size(), xml(g["time_limit"].get<std::string>()));
  out += "<table id=\"totals\"><tr><th>class</th><th>cases</th></tr>\n";
  for (const auto &[cls, n] : classTotals(o.cases)) {
    out += fmt::format(
        "<tr data-total=\"{}\"><td><span class=\"cell c-{}\" style=\"position:static;display:inline-block\">"
        "</span> {}</td><td>{}</td></tr>\n",
        cls, cls, cls, n);
  }
  out += "</table>\n<div id=\"heat\">\n";
  std::vector<std::string> order;
  std::map<std::string, std::vector<const nlohmann::json *>> byKind;
  for (const nlohmann::json &c : o.cases) {
    const std::string kind = c["kind"];
    if (byKind.count(kind) == 0) {
      order.push_back(kind);
    }
    byKind[kind].push_back(&c);
  }
  // Step 0 stands for cases that act at no bus event in particular, hence one column more than
  // there are events: 10 events give steps 0 to 10, 11 columns and a strip 33 pixels wide.
  const std::uint64_t steps = g["bus_events"].get<std::uint64_t>() + 1;
  for (const std::string &kind : order) {
    std::map<std::uint64_t, int> stacked;
    std::string cells;
    int rows = 1;
    for (const nlohmann::json *c : byKind[kind]) {
      const std::uint64_t step = (*c)["step"];
      // The count before the increment is this cell's row, and a step not met before starts at 0.
      // The third case at step 5 gets level 2, so it sits at left 15px, top 16px, and the strip
      // becomes at least 3 rows, 24 pixels, high.
      const int level = stacked[step]++;
      rows = std::max(rows, level + 1);
      const std::string cls = (*c)["class"];
      cells += fmt::format(
          "<span class=\"cell c-{}\" data-case=\"{}\" data-class=\"{}\" style=\"left:{}px;top:{}px\" title=\"{} "
          "{}: {}\"></span>",
          cls, (*c)["id"].get<std::uint64_t>(), cls, step * kCellWidth, level * kCellHeight,
          (*c)["id"].get<std::uint64_t>(), xml((*c)["fault"].get<std::string>()), cls);
    }
    // Cells are positioned absolutely and take up no room of their own, so the strip needs its
    // width and height spelled out.
    out += fmt::format(
        "<div class=\"kind\" data-kind=\"{}\"><span class=\"label\">{}</span>"
        "<div class=\"strip\" style=\"width:{}px;height:{}px\">{}</div></div>\n",
        xml(kind), xml(kind), steps * kCellWidth, rows * kCellHeight, cells);
  }
  out += fmt::format("</div>\n<p>Bus step (0 to {}) across, fault kind down; click a case.</p>\n", steps - 1);
  out += "<div id=\"detail\" hidden></div>\n";
  // The records for the script; "</" would end the script element early.
  std::string data = recordText({{"gold", g}, {"cases", o.cases}});
  // In a JSON string an escaped slash reads back as a plain slash, so the script gets the original
  // text. The search resumes three characters on, past the replacement: a match at 7 continues at
  // 10.
  for (std::size_t at = data.find("</"); at != std::string::npos; at = data.find("</", at + 3)) {
    data.replace(at, 2, "<\\/");
  }
  // The data element, like the heat map and the detail box, has to come before the script, which
  // looks them up as soon as it is run.
  out += fmt::format("<script type=\"application/json\" id=\"campaign-data\">{}</script>\n", data);
  out += fmt::format("<script>{}</script>\n</body></html>\n", kScript);
  return out;
}

}  // namespace

// Splits at commas and throws on the first name that classNamed() does not know. Names given twice
// collapse in the set.
std::set<std::string> parseClasses(const std::string &text) {
  std::set<std::string> out;
  std::size_t from = 0;
  // The test is <= so that what follows the last comma is checked too, even if it is empty. For
  // "hang,silent" the names end at 4 and 11; `from` goes 0, 5, 12, and 12 ends the loop.
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string name = text.substr(from, comma - from);
    if (!classNamed(name)) {
      std::string all;
      for (const Class c : allClasses()) {
        all += (all.empty() ? "" : ", ") + std::string(className(c));
      }
      throw ReportError(fmt::format("--fail-on: '{}' is no class (the classes: {})", name, all));
    }
    out.insert(name);
    from = comma + 1;
  }
  return out;
}

// Begins with a zero for each class, so classes without cases still get a row, and keeps the order
// of allClasses(), which a map would lose. A class name outside that list is counted nowhere.
std::vector<std::pair<std::string, std::size_t>> classTotals(const std::vector<nlohmann::json> &cases) {
  std::vector<std::pair<std::string, std::size_t>> totals;
  for (const Class c : allClasses()) {
    totals.emplace_back(className(c), 0);
  }
  for (const nlohmann::json &c : cases) {
    for (auto &t : totals) {
      t.second += c["class"] == t.first ? 1 : 0;
    }
  }
  return totals;
}

// A folder that already exists is no error. Each file is replaced on its own, so a throw part way
// leaves the earlier files new and the later ones as they were.
void writeOutputs(const std::string &dir, const Outcome &outcome, const std::set<std::string> &failOn) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    throw ReportError(fmt::format("{}: cannot create: {}", dir, ec.message()));
  }
  const std::filesystem::path d(dir);
  std::string lines;
  for (const nlohmann::json &c : outcome.cases) {
    lines += recordText(c) + "\n";
  }
  writeFile(d / "gold.json", outcome.gold + "\n");
  writeFile(d / "cases.jsonl", lines);
  writeFile(d / "junit.xml", junit(outcome, failOn));
  writeFile(d / "report.html", html(outcome));
}

// Accepts shards in any order, but they must come from the same campaign and together hold each
// case exactly once. An empty list of folders gives an outcome with no cases and an empty gold
// text.
Outcome merge(const std::vector<std::string> &shardDirs) {
  Outcome out;
  std::set<std::uint64_t> seen;
  std::uint64_t total = 0;
  for (const std::string &dir : shardDirs) {
    const std::filesystem::path d(dir);
    std::string gold;
    try {
      // Parsing and writing out again brings the record to the form recordText() gives, so the
      // comparison below does not depend on white space or on the newline writeOutputs() adds. The
      // `cases` count is part of the record, so `total` is the same for all shards that pass.
      gold = recordText(nlohmann::json::parse(readFile(d / "gold.json")));
      total = nlohmann::json::parse(gold).at("cases").get<std::uint64_t>();
    } catch (const nlohmann::json::exception &e) {
      throw ReportError(fmt::format("{}: not a campaign's gold record: {}", (d / "gold.json").string(), e.what()));
    }
    if (out.gold.empty()) {
      out.gold = gold;
    } else if (gold != out.gold) {
      throw ReportError(fmt::format("{}: a shard of another campaign (its gold run or settings differ from {}'s)", dir,
                                    shardDirs.front()));
    }
    std::istringstream lines(readFile(d / "cases.jsonl"));
    std::string line;
    std::size_t number = 0;
    // A blank line is no JSON and is rejected like any other bad record; `number` counts from 1
    // for the messages.
    while (std::getline(lines, line)) {
      ++number;
      nlohmann::json c;
      try {
        c = nlohmann::json::parse(line);
        const std::uint64_t id = c.at("id").get<std::uint64_t>();
        if (id >= total) {
          throw ReportError(
              fmt::format("{}/cases.jsonl:{}: case {} is beyond the campaign's {} cases", dir, number, id, total));
        }
        // The set refuses an id it already holds, whether it came from another folder or from an
        // earlier line of this one.
        if (!seen.insert(id).second) {
          throw ReportError(fmt::format("{}/cases.jsonl:{}: case {} is in more than one shard", dir, number, id));
        }
      } catch (const nlohmann::json::exception &e) {
        throw ReportError(fmt::format("{}/cases.jsonl:{}: not a case record: {}", dir, number, e.what()));
      }
      out.cases.push_back(std::move(c));
    }
  }
  // The ids in `seen` are distinct and below `total`, so equal counts mean that none is missing.
  if (seen.size() != total) {
    std::uint64_t missing = 0;
    // Finds the lowest gap: with 5 cases and ids 0, 1, 3, 4 seen it stops at 2. Fewer ids than
    // `total` guarantee a gap below it.
    while (seen.count(missing) != 0) {
      ++missing;
    }
    throw ReportError(
        fmt::format("the shards hold {} of the campaign's {} cases (case {} is in none)", seen.size(), total, missing));
  }
  // Shards take every N-th case, so reading them in turn gives, say, 0, 2, 4, 1, 3. Sorting
  // restores the id order that a campaign run in one piece has.
  std::sort(out.cases.begin(), out.cases.end(),
            [](const nlohmann::json &a, const nlohmann::json &b) { return a["id"] < b["id"]; });
  return out;
}

}  // namespace sim::campaign

/*
 * Turns the command line into one Options and supplies the help text. ParseOptions walks the
 * arguments once: each is an input, a flag found in Flags(), or an option found in Values() whose
 * handler stores or parses its value. Handlers write straight into the Options, so the order on
 * the command line decides what wins or adds up. Checks that need the whole command line, such as
 * those on several inputs, wait until the walk is over. Usage is written by hand, not made from
 * the tables, so an option added to a table needs its text there too.
 */
#include "options.h"

#include "models.h"

#include <cstring>
#include <functional>
#include <map>

namespace extract {
namespace {

// Options that take a value accept "--name value" and "--name=value".
using ValueHandler = std::function<bool(Options&, const std::string&, std::string&)>;
using FlagHandler = std::function<void(Options&)>;

// The options that stand alone, keyed by the exact argument. The map is built on the first call
// and kept, so the iterators ParseOptions compares from separate calls belong to the same map.
const std::map<std::string, FlagHandler>& Flags() {
    // --children and --no-children set the same field, so the later one wins. --auto-materials
    // turns mapping on as well, because numbering the scene's materials is of use only with
    // mapping. The two spellings of colours, and -h with --help, are separate keys that do the
    // same thing.
    static const std::map<std::string, FlagHandler> flags = {
        {"--uvs", [](Options& o) { o.uvs = true; }},
        {"--normals", [](Options& o) { o.normals = true; }},
        {"--colours", [](Options& o) { o.colours = true; }},
        {"--colors", [](Options& o) { o.colours = true; }},
        {"--children", [](Options& o) { o.children = true; }},
        {"--no-children", [](Options& o) { o.children = false; }},
        {"--split", [](Options& o) { o.split = true; }},
        {"--list-materials", [](Options& o) { o.listMaterials = true; }},
        {"--auto-materials", [](Options& o) { o.autoMaterials = o.mapping = true; }},
        {"--unit-normals", [](Options& o) { o.unitNormals = true; }},
        {"--no-weld", [](Options& o) { o.weld = false; }},
        {"--help", [](Options& o) { o.help = true; }},
        {"-h", [](Options& o) { o.help = true; }},
        {"--version", [](Options& o) { o.version = true; }},
    };
    return flags;
}

// Answers true so that a handler which takes any text can be a single expression. Nothing is
// checked here: file names get their check in ParseOptions before the handler runs, and the import
// limits are parsed later by main.
bool Store(std::string& target, const std::string& value) {
    target = value;
    return true;
}

// The options that need a value. A handler gets the value alone, and on failure writes only the
// reason into its error string; ParseOptions puts the option's name in front.
const std::map<std::string, ValueHandler>& Values() {
    // For the import limits emplace() makes the optional hold a string even when the value is
    // empty, which is how main tells a given option, which wins, from an absent one, where the
    // environment variable counts. The -j handler looks up --jobs in this same map; that works
    // because the lookup happens when the handler runs, after the map has been built.
    static const std::map<std::string, ValueHandler> values = {
        {"--plugin", [](Options& o, const std::string& v, std::string&) { return Store(o.plugin, v); }},
        {"--out", [](Options& o, const std::string& v, std::string&) { return Store(o.outDir, v); }},
        {"--obj", [](Options& o, const std::string& v, std::string&) { return Store(o.objFile, v); }},
        {"--glb", [](Options& o, const std::string& v, std::string&) { return Store(o.glbFile, v); }},
        {"--preview", [](Options& o, const std::string& v, std::string&) { return Store(o.previewFile, v); }},
        {"--save-scene", [](Options& o, const std::string& v, std::string&) { return Store(o.saveScene, v); }},
        {"--import-timeout",
         [](Options& o, const std::string& v, std::string&) { return Store(o.importTimeout.emplace(), v); }},
        {"--import-memory",
         [](Options& o, const std::string& v, std::string&) { return Store(o.importMemory.emplace(), v); }},
        {"--object",
         [](Options& o, const std::string& v, std::string&) {
             // Appended without parsing, since a path can only be resolved once the scene is
             // loaded. The order given here is the order of the picks, and a path given twice is
             // picked twice.
             o.objects.push_back(v);
             return true;
         }},
        {"--material",
         [](Options& o, const std::string& v, std::string& error) {
             // Parsed into a local entry first, so that a text which fails to parse adds nothing
             // to the table.
             MaterialEntry entry;
             if (!ParseMaterialEntry(v, entry, error)) return false;
             o.materials.push_back(std::move(entry));
             o.mapping = true;
             return true;
         }},
        {"--materials",
         [](Options& o, const std::string& v, std::string& error) {
             // Set before the file is read, so a file with no entries still turns mapping on. The
             // entries go to the same vector that --material appends to.
             o.mapping = true;
             return ReadMaterialFile(v, o.materials, error);
         }},
        {"--default-material",
         [](Options& o, const std::string& v, std::string& error) {
             // A default number alone is enough to turn mapping on, even with no entry in the
             // material table.
             o.mapping = true;
             return ParseMaterialNumber(v, o.defaultMaterial, error);
         }},
        {"--jobs",
         [](Options& o, const std::string& v, std::string& error) {
             const auto n = ParseInt32(v);
             // The digit test narrows what the number parser may accept: "+4" or "4 " is refused
             // here whatever ParseInt32 makes of it, and "0" fails the range test. The parsed
             // value is tested for presence first, because *n may not be read without one.
             if (!n || *n < 1 || v.find_first_not_of("0123456789") != std::string::npos) {
                 error = "\"" + v + "\" is not a number of jobs (1 or more)";
                 return false;
             }
             o.jobs = *n;
             return true;
         }},
        {"-j", [](Options& o, const std::string& v, std::string& error) { return Values().at("--jobs")(o, v, error); }},
        {"--assign",
         [](Options& o, const std::string& v, std::string& error) {
             // Created only on the first --assign, so that later ones add to the same list instead
             // of starting it again. An absent list and an empty one stay distinct.
             if (!o.assignments) o.assignments.emplace();
             return AppendAssignments(v, *o.assignments, error);
         }},
    };
    return values;
}

// Options whose value names a file or folder: a value starting with '-' is an option left
// without its value ("--glb --split"), never a file name.
bool TakesFile(const std::string& option) {
    // A new option that names a file belongs in this list, or a forgotten value would swallow the
    // option after it. Options such as --object and --default-material are left out because their
    // values may start with '-', as in "--default-material -5".
    return option == "--plugin" || option == "--out" || option == "--obj" || option == "--glb" ||
           option == "--preview" || option == "--save-scene" || option == "--materials";
}

}  // namespace

// Expects a freshly made Options, since inputs, objects and materials are appended to. The first
// error ends the walk with a message and false, and what was parsed before it stays in the
// Options, so a caller must not use them after a failure. The walk starts at 1 because argv[0] is
// the program's name.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    bool onlyInputs = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Only the first "--" is dropped. From then on each argument is an input, even one such as
        // "-a.obj" or a second "--".
        if (!onlyInputs && arg == "--") {
            onlyInputs = true;
            continue;
        }
        // The empty test comes before arg[0] is looked at. A lone "-" counts as an input, not as
        // an option.
        if (onlyInputs || arg.empty() || arg[0] != '-' || arg == "-") {
            // input stays the first of inputs; with a single input main runs on it directly, and
            // with several ModelRuns sets it anew for each run.
            if (options.inputs.empty()) options.input = arg;
            options.inputs.push_back(arg);
            continue;
        }
        // The whole argument is looked up before any '=' is split off, so "--uvs=1" does not match
        // here. It goes on to the value options and ends as "--uvs takes no value".
        if (auto flag = Flags().find(arg); flag != Flags().end()) {
            flag->second(options);
            continue;
        }
        std::string value;
        // Kept apart from the value because an inline value can be empty: "--out=" must not take
        // the next argument as its folder.
        bool inlineValue = false;
        // Splits at the first '=', so "--material=Red=5" gives the option "--material" and the
        // value "Red=5". The value is copied out before arg is cut down to the name.
        if (const size_t equals = arg.find('='); equals != std::string::npos && arg.starts_with("--")) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
            inlineValue = true;
        } else if (arg.size() > 2 && arg.starts_with("-j")) {  // -j4, as make takes it
            // "-j4" becomes "-j" with the value "4". "-j=4" comes here too, as only options with
            // two dashes are split at '=', and its value "=4" is then refused by the digit test of
            // --jobs.
            value = arg.substr(2);
            arg.resize(2);
            inlineValue = true;
        }
        auto handler = Values().find(arg);
        if (handler == Values().end()) {
            // By now arg is the bare name, so a flag found under it must have been given a value
            // with '='. Anything else is unknown.
            error = Flags().count(arg) ? arg + " takes no value" : "unknown option " + arg;
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            // Takes the next argument whatever it looks like, which lets "--default-material -5"
            // work; the increment keeps the loop from reading it again as an argument of its own.
            value = argv[++i];
        }
        // Applies to inline values too: "--glb=-a.glb" is refused just as "--glb -a.glb" is, while
        // "./-a.glb" passes. The empty test comes first, so value[0] is read only from a value
        // that has characters.
        if (TakesFile(arg) && (value.empty() || value[0] == '-')) {
            error = arg + " needs a file name, not \"" + value + "\"" +
                    (value.empty() ? "" : " (for a file of that name write ./" + value + ")");
            return false;
        }
        std::string why;
        if (!handler->second(options, value, why)) {
            // Uses the name as typed, so a bad count given with -j is reported under "-j" although
            // the handler of --jobs found it.
            error = arg + ": " + why;
            return false;
        }
    }
    // Asking for the version needs no input and skips the checks below, but a bad option anywhere
    // on the command line has already failed in the loop. It comes before help, the order in which
    // main answers them too.
    if (options.version) return true;
    // Tests input, not inputs, so an empty first argument, as from an unset shell variable in
    // quotes, is reported here as well.
    if (!options.help && options.input.empty()) {
        error = "no scene file or model given";
        return false;
    }
    if (options.help) return true;
    // Runs after the loop because --out may come after the inputs and the file options it is
    // checked against.
    if (!CheckSeveralInputs(options, error)) return false;
    // Only for one input. With "--out out --glb m.glb" a single input gets "out/m.glb" here; with
    // several, the name stays bare until ModelRuns has set each run's folder, so that the input
    // "a.obj" gets "out/a/m.glb". Joining it here would send all runs to the same file.
    if (options.inputs.size() == 1) PutBareFilesInOutFolder(options);
    return true;
}

// A raw string in two pieces with the plug-in path between them, the one part filled in at run
// time. The defaults, limits and exit codes named in the text are plain words, so a change to them
// in the code has to be made here too. Backslashes stand for themselves, and the text must not
// hold a closing parenthesis followed directly by a double quote, which would end the string.
// Formatting is switched off to keep the columns as they print.
std::string Usage(const std::string& defaultPlugin) {
    // clang-format off
    return R"(Usage: vantrel-extract [OPTIONS] SCENE...

Loads the Vantrel plug-in through c4d_main as the host does, loads SCENE into the stand-in host,
runs one extraction batch over the picked objects and reports what a script would get back.

SCENE
  A scene file ending in .json (see docs/scene-format.md), or any model file that assimp reads
  (.obj, .gltf, .glb, .fbx, .dae, ...). A model's root node is its one top-level object; a point
  cloud (a model of bare vertices) is an object with points and no polygons. A mesh's vertices at
  exactly the same position become one point; faces of five or more corners become assimp's
  triangulation of them; lines and bare vertices make no polygons and are named in a note.
  Several SCENEs are extracted one after the other with the same options, each into a folder of
  its own under --out DIR (required, but for --list-materials alone): DIR/NAME, NAME the file
  name without its extension (with the extension joined by '_' where files of different types
  share a name, then -2, -3, ... where still taken).
  --obj, --glb, --preview and --save-scene then take a bare file name, written into each folder;
  with one SCENE and --out DIR, a bare file name is written into DIR too. A value of a file
  option never starts with '-' (write ./-name for such a file).
  -j N, --jobs N       With several SCENEs, extract up to N at once, each in a process of its own;
                       the outputs and the summaries (in input order) are those of a run one after
                       the other, with one progress line for the whole run on a terminal.

Picking
  --object PATH        Extract the object at PATH, names separated by '/' from a top-level object
                       down, e.g. "Lamp/Arm". "#N" is the N-th object (from 0) of a level, for
                       unnamed objects or repeated names; '\' takes the next character literally
                       ("\/" in a name, "\#" for a name starting with '#'). Repeatable: one visit
                       per object, in the given order. Default: every top-level object.
                       Each object is visited with its world matrix, composed from its own and its
                       ancestors' local matrices (parent on the left); for a top-level object that
                       is its own local matrix.
  --children           Extract the children of each picked object too (the default).
  --no-children        Extract each picked object alone (or its cache, if it has one).
  --split              Visit every polygon object of the picked subtrees on its own (children
                       off), each with its world matrix and the assignment string it inherits, in
                       the order of the plug-in's walk: the arrays hold what one visit of each
                       pick gives, and result.json's "ranges", the OBJ's 'o' groups and the
                       glb's nodes name each object. Objects inside a cache are named after their
                       owner, then "#cache" (or "#deformed"), then their path in the cache.

Channels (positions, corner counts and corner indices always)
  --uvs                Texture coordinates per corner.
  --normals            Normals per corner.
  --colours, --colors  Vertex colours per point.

Materials (any of these turns material numbering on)
  Each visit's assignment string sums up the texture tags of the picked object and its ancestors,
  top down, numbered through the material table, as a host script builds it; below the picked
  object the plug-in reads the tags itself. A tag whose material has no number (or a negative
  one) is named with its object, and the batch stops there as the plug-in's walk would.
  --list-materials     Print the scene's materials as a material file, numbered as
                       --auto-materials would, and stop. Names are as the plug-in reads them
                       (an unnamed material is "Material").
  --auto-materials     Number every material of the scene from 1 in the order the hierarchy first
                       uses it (each object's texture tags in order, each object before its caches
                       and children), then those no tag uses, in scene order; entries given with
                       --material or --materials come first and win.
  --material NAME=NUMBER  One entry of the material table; repeatable, kept in the given order.
                       The name is everything before the last '=' exactly (spaces included); the
                       number is within the signed 16-bit range (-32768 to 32767) of the
                       per-polygon numbers, as for --default-material and --assign.
  --materials FILE     Entries from FILE: one NAME=NUMBER per line (UTF-8, a byte order mark at the
                       start is skipped); blank lines and lines starting with '#' are skipped.
                       Combines with --material in command-line order.
  --default-material N The number of polygons no assignment reaches (default 0).
  --assign LIST        The visit's assignment list, standing instead of the texture tags of the
                       picked object and its ancestors: records separated by '|', each NUMBER
                       (every polygon) or NUMBER:NAMES (the polygons of the polygon selections
                       NAMES, separated by ',' or ';'; an empty name is refused, as the library
                       would drop it). Later records win. Example: --assign "5|2:Top,Sides".
                       Repeatable; the records add up. The same list goes to every pick.
  Names and selections must not hold the bytes 0x1E or 0x1F, which the library's strings use as
  separators; a selection name given to --assign cannot hold '|'.

Output
  --out DIR            Write DIR/result.json (the counts and flags of the result record, the
                       status bits by name and, under "channels", each channel file with its type
                       and shape) and one NumPy .npy file per channel, named as the Python client's
                       attributes: positions (points,3) float32, corner_point_indices (corners,)
                       uint32, corner_counts (polygons,) uint8, and, when the result reports them,
                       uvs (corners,2) float32, normals (corners,3) float32, colours (points,4)
                       float32, material_numbers (polygons,) int16. Channel files of an earlier run
                       that this run does not write are removed. result.json also says whether the
                       outputs are "complete", lists "problems" (why not) and "notes" (objects
                       whose normals or UVs are missing, what a model's import left out), and
                       gives one entry of "ranges" per visit (per object with --split): the
                       object's offset and count of points, polygons and corners in the arrays,
                       and whether its world matrix mirrors ("mirrored"); with material
                       numbering, "materialTable" gives each number the table names with its
                       names, and "defaultMaterial". Every file is written under a temporary
                       name first and put in place once all are written; result.json comes last.
  --unit-normals       Scale the normals of the outputs to unit length (zero normals stay zero).
                       The plug-in's normals are the host's normals times the world matrix's
                       cofactor matrix: they scale with the matrix and flip with a mirroring one.
  --obj FILE           Write a Wavefront OBJ: v per point (with r g b when colours are present),
                       vt and vn per corner, f v/vt/vn, one 'o' per picked object (per object
                       with --split), named by the object's own name (the picked path for a pick),
                       with "_N" added where an earlier 'o' took the name (N: the object's entry in
                       result.json's "paths"), and 'usemtl' groups by material number, named as in
                       --glb (with FILE's .mtl beside it); a mirrored object's faces are reversed
                       and its normals negated.
  --glb FILE           Write a binary glTF 2.0 file: one mesh per picked object (per object with
                       --split) on a node of the objects' hierarchy, each node named by its
                       object's own name (the picked path for a pick) and the nodes of the objects
                       below it as its children, without transformations; one primitive per
                       material number, its material named after the number's first name in the
                       material table, with the scene's base colour for it where the model has one;
                       the corners welded into indexed vertices where every attribute agrees (in
                       meshoptimizer's vertex-cache and fetch order), with NORMAL (unit length),
                       TEXCOORD_0 (u, 1 - v: glTF's origin is the top left; left out where an
                       object has none) and COLOR_0 where present; a quadrangle's corners 0 1 2 3
                       become the triangles 0 1 2 and 0 2 3, reversed, with the normals negated,
                       for an object whose world matrix mirrors. An object with points and no
                       polygons becomes a POINTS primitive. What glTF cannot hold (NaN or infinite
                       positions, normals without a direction, colours outside 0..1) is left out
                       or repaired with a note; nothing extracted gives a valid empty scene.
  --preview FILE       Write a shaded picture of what was extracted as an 800x600 PNG, drawn without
                       a display by /usr/bin/python3 with matplotlib: seen from the front right
                       and above (second axis up), polygons coloured by material (as in --glb),
                       else by vertex colour, else grey; objects without polygons as dots.
  --save-scene FILE    Write the loaded scene as a scene file (handy for models), as soon as it
                       is loaded: also when the run fails after it, and with --list-materials.

Models
  assimp reads a model in a child process, which ends with this one and is stopped, failing the
  import, when it takes too long, stalls or needs too much memory.
  --no-weld            Keep every vertex of a model as a point of its own, as assimp reads it
                       (by default vertices at the same position, bit for bit, share a point;
                       normals and texture coordinates are per corner either way).
  --import-timeout SECONDS  The time limit of each import: a decimal number above 0 and at most
                       86400. Default: $VANTREL_IMPORT_TIMEOUT, else 120.
  --import-memory GB   How much memory each import may take beyond what the tool holds when it
                       starts it, in GB (1e9 bytes): a decimal number above 0 and at most 100000.
                       Default: $VANTREL_IMPORT_MEMORY, else half of the machine's memory. It bounds
                       the child's address space (and, in builds with AddressSanitizer, which
                       reserves terabytes of address space, its resident memory).
  An import stalls when assimp gives no sign of progress for 10 s, and 3 s more per MB of the file.

Other
  --plugin PATH        The plug-in to load. Default: $VANTREL_PLUGIN, else
                       )" + defaultPlugin + R"(
  -h, --help           This text.
  --version            The version (that of the Python client, python/vantrel/_version.py).
  VANTREL_VECTOR_WIDTH=sse2|avx2|avx512  Narrows the plug-in's vector width, never past what the
                       processor has; the summary's "vectors" line and result.json's
                       "vectorWidth" name the width the batch ran at.

Testing aids
  VANTREL_EXTRACT_FAIL_REALLOC=K  The stand-in host's allocator refuses the K-th Realloc call of the
                       batch (counted from 1); "K+" refuses that call and every later one.
  VANTREL_EXTRACT_FAIL_CONVERSION=1  The stand-in host's script library refuses to convert script
                       objects, so that every visit fails.
  VANTREL_EXTRACT_KILL_AT_COMMIT_STEP=K  The tool kills itself (SIGKILL) right after the K-th step
                       of putting its files in place (counted from 1), as a kill -9 would.

Exit status: 0 when the batch ran to its end and every output was written; 3 when the outputs
were written but the batch stopped part-way (a problem bit in the status word, a material
without a number): result.json then says "complete": false and why, and the outputs hold only
whole polygons; 1 when a file cannot be read or written, the plug-in does not load, an object
path names no object or a visit fails; 2 for a bad command line or a bad VANTREL_IMPORT_TIMEOUT
or VANTREL_IMPORT_MEMORY. With several SCENEs: 1 when any of them fails (the others are still
extracted), else 3 when any is incomplete, else 0.
)";
    // clang-format on
}

}  // namespace extract

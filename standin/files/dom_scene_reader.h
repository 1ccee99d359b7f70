// The first scene file reader, through nlohmann's tree: an oracle for the tests and the fuzz
// target, which check that LoadSceneText takes and refuses the same files and builds the same
// scenes. Not part of the stand-in host or the tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scene_file.h"

namespace standin {

bool LoadSceneTextThroughDom(std::string_view text, const std::string& fileName, Scene& scene, SceneContents* contents,
                             std::string* error);

// Reads the text with both readers, each into the host's emptied scene (the host is reset), and
// says how they disagree: when one takes the file and the other does not, when they build
// scenes that write differently, or when they refuse it for different kinds of fault (a place
// in the text, or one in the scene) or on different lines (the columns differ within a token).
// Places in strings are left out of the last: one reader names the bad byte, the other the
// string's end. A key given twice and a NUL byte after the value are refused by LoadSceneText
// only (the tree reader lets the last value win, and stops reading at the NUL).
std::optional<std::string> ReadersDisagree(std::string_view text);

}  // namespace standin

// The fixture of the scene-file tests: a fresh stand-in scene per test, and loading a text into it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "scene_file.h"
#include "standin.h"

namespace vantrel_test {

class SceneFileFixture : public ::testing::Test {
protected:
    void SetUp() override { standin::host().Reset(); }
    standin::Scene& scene() { return standin::host().scene; }
    // Loads a text that must be accepted; the message of a refusal is cut short, as some are long.
    standin::SceneContents Load(const std::string& text) {
        standin::SceneContents contents;
        std::string error;
        EXPECT_TRUE(standin::LoadSceneText(text, "test.json", scene(), &contents, &error)) << error.substr(0, 300);
        return contents;
    }
};

}  // namespace vantrel_test

// The fixture of the host tests: a headless host, the views a test makes, and the checks every
// test ends with (each document released exactly once, nothing reaching it afterwards).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "HeadlessHost.h"
#include "RecordingDocument.h"

namespace ombreltest {

class ViewTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetDocuments(); }

    void TearDown() override {
        for (OmbrelView* view : m_views) T().release(view);
        m_views.clear();
        host.dropTimers();
        for (const auto& doc : Documents()) {
            EXPECT_EQ(1, doc->releases) << "a document must be given up exactly once";
            EXPECT_EQ(0, doc->callsAfterRelease) << "a message reached a released document";
        }
        ResetDocuments();
    }

    const OmbrelPluginTable& T() { return Table(); }

    // A view the fixture releases at the end of the test.
    OmbrelView* make() {
        OmbrelView* view = host.createView();
        EXPECT_NE(nullptr, view);
        m_views.push_back(view);
        return view;
    }

    // Gives the host's reference up before the end of the test.
    void release(OmbrelView* view) {
        for (auto it = m_views.begin(); it != m_views.end(); ++it) {
            if (*it == view) {
                m_views.erase(it);
                break;
            }
        }
        T().release(view);
    }

    // A view bound to a fresh recording document, started and loaded, with the given frame.
    OmbrelView* loadedView(const OmbrelRect& frame) {
        OmbrelView* view = make();
        T().webPlugInInitialize(view);
        T().webPlugInStart(view);
        T().setFrame(view, frame);
        T().viewInterface->documentLoaded(view, 1);
        return view;
    }

    HeadlessHost host;

  private:
    std::vector<OmbrelView*> m_views;
};

}  // namespace ombreltest

// How the window draws the page.
//
// The web view hands the page's frames to Qt Quick, which by default draws the whole window with
// OpenGL for every frame the page produces (a turning spinner, a progress bar). Where OpenGL is
// itself drawn by the processor (no graphics driver: a virtual machine, a remote session, Mesa's
// llvmpipe, Windows' GDI Generic or opengl32sw), those full-window redraws cost one to two cores
// and slow everything else down, renders and uploads included. Qt Quick's software renderer
// redraws only what changed, and the engine then composites the page in software as well.
#pragma once

#include <QString>

namespace quillan {

// Whether an OpenGL renderer name (GL_RENDERER) is a rasteriser that runs on the processor.
bool isSoftwareGlRenderer(const QString& renderer);

// Picks the software scene graph when the machine's OpenGL is drawn by the processor; leaves
// Qt's own choice otherwise, and whenever the user chose a scene graph. Must run after the
// application object exists and before the web engine starts (the first profile starts it),
// since the engine chooses how to composite from the scene graph it finds then. Runs once.
void chooseSceneGraph();

}  // namespace quillan

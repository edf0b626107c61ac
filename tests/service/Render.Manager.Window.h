// Rendering the service manager window for the documentation: each toolkit
// draws the main window's client area into an image file of its own kind.
#pragma once

#include <filesystem>

#include "contracts/Component.h"

// Creates the main window of aFormClass through the desktop application,
// draws its client area to aImage and ends the application. Returns false
// when the image cannot be written. Qt writes PNG; Win32 writes BMP, which
// scripts/render-manager-window.sh turns into PNG.
bool RenderMainWindow(const TComponentClass* aFormClass, const std::filesystem::path& aImage);

// The layout of a form as data: its window, actions and controls, in pixels
// at 96 pixels per inch. The toolkit's form window (Form.Qt.cpp) creates the
// controls from these tables, so they use no toolkit types and every build of
// a window shares them.
#pragma once

#include <span>
#include <string_view>

enum class TControlKind {
  Button,
  ShieldButton,  // a button that carries the elevation shield
  ListBox,       // unsorted
  Label,         // one line of text that the form sets; takes no focus and raises no event
};

struct TActionLayout {
  std::string_view Name;
  std::string_view Caption;
};

struct TControlLayout {
  std::string_view Name;
  TControlKind Kind;
  int Left;
  int Top;
  int Width;
  int Height;
  std::string_view Caption;  // empty when the control shows its action's caption or none
  std::string_view Action;   // the action it runs and shows, or empty
  int TabOrder;              // a label's is only its place among the controls: it takes no focus
};

struct TFormLayout {
  std::string_view Name;  // the window's own name, as controls have theirs
  std::string_view Caption;
  int ClientWidth;
  int ClientHeight;
  std::string_view FontName;
  // Negative: the character height in pixels, without internal leading.
  int FontHeight;
};

// A whole form. Its tables are constants that outlive every form made from
// them; names are unique across the actions and the controls.
struct TFormDesign {
  TFormLayout Form;
  std::string_view ActionList;  // the name of the list that holds the actions
  std::span<const TActionLayout> Actions;
  std::span<const TControlLayout> Controls;
};

#include "apps/main_ui/app/ui_context.h"

namespace vader::ui {

PageFactories makePageFactories() {
  PageFactories pages;
  return pages;
}

}  // namespace vader::ui

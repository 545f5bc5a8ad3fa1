#include "net/FeaturesController.h"

bool FeaturesController::IsEnabled(int feature) { return feature == 3 || feature == 8; }

#include "bookmark_file.h"

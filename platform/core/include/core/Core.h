#pragma once

// The whole framework interface.
#include "core/AutoUpdater.h"
#include "core/Convert.h"
#include "core/CoreBase.h"
#include "core/CoreBoot.h"
#include "core/CoreElement.h"
#include "core/CoreLocker.h"
#include "core/String.h"
#include "core/iNode.h"
#include "core/iNodeFactory.h"

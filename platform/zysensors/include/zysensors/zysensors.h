#pragma once

// Everything of the sensor driver library.
#include "zysensors/CanBus.h"
#include "zysensors/CanDumpLog.h"
#include "zysensors/CanFaults.h"
#include "zysensors/CanFrame.h"
#include "zysensors/LKS70Frames.h"
#include "zysensors/LKS70Sensor.h"
#include "zysensors/QuiloCommProtocol.h"
#include "zysensors/QuiloMessage.h"
#include "zysensors/QuiloValue.h"
#include "zysensors/Sensor.h"
#include "zysensors/SensorManager.h"

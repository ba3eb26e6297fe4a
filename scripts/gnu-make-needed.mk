# Read by BSD make alone: the Makefile names this file through .PARSEDIR,
# which GNU make leaves empty. BSD make stops here with this one line,
# before it meets the GNU make syntax further down.
.error velm's Makefile needs GNU make: run gmake

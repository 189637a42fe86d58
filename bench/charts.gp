# Draws the benchmark charts of docs/figures/ from their data files, which
# bench/charts.sh writes (and runs this with dir set to that folder):
#
#   gnuplot -e "dir='docs/figures'" bench/charts.gp
#
# names-1core.svg, names-allcores.svg: seconds against persons, log-log, one
# line per reader (solid on SQLite, dashed on PostgreSQL); setsso.svg: the
# median milliseconds of one update, whiskers from the first to the third
# quartile.
if (!exists("dir")) dir = "docs/figures"

set terminal svg size 940,520 dynamic enhanced font "sans,13" background "white"
set encoding utf8
set border 3
set tics nomirror
set grid back lc rgb "#dddddd"
set key outside right top vertical reverse Left spacing 1.4 samplen 3

# One colour per reader, the backend by the dash.
set linetype 1 lc rgb "#1f5fa8" lw 2.5 pt 7 ps 0.9
set linetype 2 lc rgb "#c0392b" lw 2 pt 5 ps 0.8
set linetype 3 lc rgb "#6b8e23" lw 2 pt 9 ps 0.9
set linetype 4 lc rgb "#7d3c98" lw 2 pt 11 ps 0.9

set logscale xy
set xtics ("10,000" 1e4, "100,000" 1e5, "1,000,000" 1e6, "10,000,000" 1e7)
set format y "%g"
set xlabel "persons in the directory"
set ylabel "seconds (median wall time)"

do for [mode in "1core allcores"] {
    data = dir . "/names-" . mode . ".dat"
    if (system("test -f '" . data . "' && echo 1") ne "1") { continue }
    stats data using 1 nooutput
    set xrange [STATS_min / 1.4 : STATS_max * 1.4]
    set output dir . "/names-" . mode . ".svg"
    set title (mode eq "1core" ? \
        "names beside SQL over the same directory, held to one core" : \
        "names beside SQL over the same directory, on all cores")
    plot data using 1:2 title "names, SQLite" with linespoints lt 1, \
         data using 1:3 title "administrator's SQL, sqlite3" with linespoints lt 2, \
         data using 1:4 title "summary scan, sqlite3" with linespoints lt 3, \
         data using 1:5 title "names, PostgreSQL" with linespoints lt 1 dt (8,5), \
         data using 1:6 title "administrator's SQL, psql" with linespoints lt 2 dt (8,5), \
         data using 1:7 title "summary scan, psql" with linespoints lt 3 dt (8,5), \
         data using 1:8 title "floor program (yardstick), SQLite" with linespoints lt 4, \
         data using 1:9 title "COPY of the same rows, psql" with linespoints lt 4 dt (8,5)
    unset output
}

if (system("test -f '" . dir . "/setsso.dat' && echo 1") ne "1") { exit }
reset
set terminal svg size 640,460 dynamic enhanced font "sans,13" background "white"
set encoding utf8
set bmargin 4
set output dir . "/setsso.svg"
set title "one durable update of a person's SSOName"
set border 3
set tics nomirror
set xtics scale 0
set grid ytics back lc rgb "#dddddd"
set ylabel "milliseconds (median; whiskers: quartiles)"
set yrange [0:*]
set xrange [-0.6:3.6]
set boxwidth 0.6
set style fill solid 0.85 noborder
unset key
plot dir . "/setsso.dat" using 0:2:($5 == 0 ? 0x1f5fa8 : 0x999999):xtic(1) with boxes lc rgb variable, \
     "" using 0:2:3:4 with yerrorbars lc rgb "#222222" pt -1 lw 1.5, \
     "" using 0:(0):(sprintf("%.1f", $2)) with labels offset 0,0.9 tc rgb "white" font "sans,12"
unset output

module ktpionpeer

go 1.19

unsigned int speed_rounds = 100;

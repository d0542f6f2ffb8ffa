import '../styles/globals.css';
import '../styles/IslandApp.css';
import { IslandApp } from '../island/IslandApp';
import { startPage } from './start';

startPage(IslandApp);

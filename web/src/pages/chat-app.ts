import '../styles/ChatApp.css';

export { ChatApp } from '../chat/ChatApp';
